/*
 * The ID cache file: one 16-byte record, the database ID then the last sent
 * ID, both unsigned 64-bit big-endian. Every call opens and closes the file;
 * results are 0 on success and 1 on failure, the cause logged.
 */
#ifndef ID_CACHE_H
#define ID_CACHE_H

#include <stdint.h>
#include <stdio.h>

#include "platform/ds_export.h"

extern "C" {

/* Creates a missing file (last sent ID 0), or resets it to db_id and 0 when
 * it holds another database ID. A file too short to read is left as it is. */
DS_EXPORT int ds_init_id_cache(const char *path, uint64_t db_id);

/* Reads both values; the outputs are written only on success. */
DS_EXPORT int ds_read_id_cache(const char *path, uint64_t *db_id, uint64_t *last_id);

/* Replaces the file with exactly one record. */
DS_EXPORT int ds_write_id_cache(const char *path, uint64_t db_id, uint64_t last_id);

/* Overwrites the last sent ID in place (widened with its sign); never creates the file. */
DS_EXPORT int ds_update_id_cache(const char *path, int32_t last_id);
}

/* Writes the record at the file's position and flushes it: 0, or 1 logged. */
int write_cache_record(FILE *file, uint64_t db_id, uint64_t last_id);

/* Reads the record at the file's position: 0, or 1 logged, outputs untouched. */
int read_cache_record(FILE *file, uint64_t *db_id, uint64_t *last_id);

#endif
