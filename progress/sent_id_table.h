/*
 * The sent-ID table: the last sent ID of each sender, kept in table
 * sent_id_table of a database the caller opened. Results are 0 on success
 * and 1 on failure, the cause logged with SQLite's message.
 */
#ifndef SENT_ID_TABLE_H
#define SENT_ID_TABLE_H

#include <sqlite3.h>
#include <stdint.h>

#include "platform/ds_export.h"

extern "C" {

/* Creates the table when missing and a row (sender_id, 0) when the sender has none. */
DS_EXPORT int ds_init_sent_id_table(sqlite3 *db, const char *sender_id);

/* Stores the sender's last sent ID; a sender without a row changes nothing. */
DS_EXPORT int ds_update_sent_id_table(sqlite3 *db, const char *sender_id, int64_t last_id);

/* Reads the sender's last sent ID; *last_id is written only on success. */
DS_EXPORT int ds_get_sent_id_table(sqlite3 *db, const char *sender_id, int64_t *last_id);
}

#endif
