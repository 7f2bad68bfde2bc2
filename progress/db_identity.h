/* Opening a scan database and deriving its database ID. */
#ifndef DB_IDENTITY_H
#define DB_IDENTITY_H

#include <sqlite3.h>
#include <stdint.h>

#include "platform/ds_export.h"

extern "C" {

/*
 * ds_open_db: opens the database at path with SQLite open flags handed on
 * unchanged, and a busy time-out of 1000 ms. A connection that came out
 * read-only is refused unless flags are exactly SQLITE_OPEN_READONLY.
 * Returns the connection (the caller closes it with sqlite3_close) or NULL,
 * the cause logged.
 */
DS_EXPORT sqlite3 *ds_open_db(const char *path, int flags);

/*
 * ds_get_db_id: the database ID from the leading hexadecimal digits (at most
 * 8) of metadata.fingerprint, or 0 when there is none or it is malformed.
 */
DS_EXPORT uint64_t ds_get_db_id(sqlite3 *db);
}

#endif
