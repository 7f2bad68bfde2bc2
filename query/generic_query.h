/* Generic clause, binding, query and counting functions for input plug-ins. */
#ifndef GENERIC_QUERY_H
#define GENERIC_QUERY_H

#include <sqlite3.h>
#include <stdint.h>

#include "platform/ds_export.h"

struct blob_attr;

extern "C" {

/*
 * ds_prepare_query_ext: "( col LIKE ?f OR col LIKE ?f+1 ...)" with count
 * tests joined by OR (op 0) or AND (op 1), NOT LIKE when negate is non-zero.
 * column is written as it is: pass only names chosen in code. Returns a text
 * for sqlite3_free, or NULL for count 0, op 2 or more, or no memory.
 */
DS_EXPORT char *ds_prepare_query_ext(uint32_t count, uint32_t op, int negate, const char *column,
				     uint32_t first);

/*
 * ds_bind_query_ext: binds the entries of list whose blobmsg type is `type`
 * to consecutive parameters from first; entries of other types are passed
 * over. A NULL list binds nothing. Failures are logged.
 */
DS_EXPORT void ds_bind_query_ext(const blob_attr *list, sqlite3_stmt *stmt, int first, int type);

/*
 * ds_build_query: asprintf(format, value, connective, clause), where the
 * connective is "AND " when clause is not NULL. Returns a text for free, or
 * NULL. The clause stays the caller's.
 */
DS_EXPORT char *ds_build_query(const char *value, const char *format, const char *clause);

/*
 * ds_count_rows: binds value to ?1, steps once and resets stmt (its other
 * bindings stay). Column 0 of the row, 0 without a row, -1 when ?1 cannot
 * be bound.
 */
DS_EXPORT int32_t ds_count_rows(sqlite3_stmt *stmt, int32_t value);
}

#endif
