/* The sent-ID table. The sender ID is always a bound parameter. */
#include "progress/sent_id_table.h"

#include "platform/norv_logger.h"
#include "util/owned.h"

namespace {

// Keeps one number per sender in an SQLite table through three calls, each using one prepared
// statement that is bound, stepped once and judged by its step result. The init call has to come
// first: it makes the table and the row that an update changes and a read expects. Nothing is
// remembered here between calls, so the state is the table alone.
const char create_sql[] = "CREATE TABLE IF NOT EXISTS sent_id_table(id INTEGER PRIMARY KEY "
			  "AUTOINCREMENT,sender_id TEXT,last_sent_id INTEGER);";
// The SELECT yields its one row only for a sender not yet present, so repeating init keeps a
// stored ID: with ('a', 7) in the table nothing is inserted and 7 stays. The table has no UNIQUE
// constraint on sender_id.
const char insert_sql[] = "INSERT INTO sent_id_table(sender_id, last_sent_id) SELECT ?1, 0 "
			  "WHERE NOT EXISTS(SELECT 1 FROM sent_id_table WHERE sender_id = ?1)";
const char update_sql[] = "UPDATE sent_id_table SET last_sent_id=?1 WHERE sender_id=?2";
const char select_sql[] = "SELECT last_sent_id FROM sent_id_table WHERE sender_id = ?1 LIMIT 1";

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so sender_id must stay unchanged
// until the statement has been stepped.
[[nodiscard]] bool bind_sender(sqlite3 *db, sqlite3_stmt *stmt, int index, const char *sender_id)
{
	if (sqlite3_bind_text(stmt, index, sender_id, -1, SQLITE_STATIC) != SQLITE_OK) {
		_log(NORV_LOG_ERROR, "Error binding parameter in statement: %s\n",
		     sqlite3_errmsg(db));
		return false;
	}
	return true;
}

} // namespace

extern "C" int ds_init_sent_id_table(sqlite3 *db, const char *sender_id)
{
	if (sqlite3_exec(db, create_sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
		_log(NORV_LOG_ERROR, "Failed to create sent_id_table table in the database\n");
		return 1;
	}
	owned_statement stmt = prepare_statement(db, insert_sql);
	if (!stmt) {
		_log(NORV_LOG_ERROR, "Failed to prepare sent id table creation query: %s\n",
		     sqlite3_errmsg(db));
		return 1;
	}
	if (!bind_sender(db, stmt.get(), 1, sender_id))
		return 1;
	if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
		_log(NORV_LOG_ERROR, "Inserting last sent id failed: %s\n", sqlite3_errmsg(db));
		return 1;
	}
	return 0;
}

extern "C" int ds_update_sent_id_table(sqlite3 *db, const char *sender_id, int64_t last_id)
{
	owned_statement stmt = prepare_statement(db, update_sql);
	if (!stmt) {
		_log(NORV_LOG_ERROR, "Failed to prepare sent id table update query: %s\n",
		     sqlite3_errmsg(db));
		return 1;
	}
	if (sqlite3_bind_int64(stmt.get(), 1, last_id) != SQLITE_OK) {
		_log(NORV_LOG_ERROR, "Error binding parameter in statement: %s\n",
		     sqlite3_errmsg(db));
		return 1;
	}
	if (!bind_sender(db, stmt.get(), 2, sender_id))
		return 1;
	// An UPDATE that matches no row also ends in SQLITE_DONE, so an unknown sender returns 0.
	if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
		_log(NORV_LOG_ERROR, "Updating last sent id failed: %s\n", sqlite3_errmsg(db));
		return 1;
	}
	return 0;
}

extern "C" int ds_get_sent_id_table(sqlite3 *db, const char *sender_id, int64_t *last_id)
{
	owned_statement stmt = prepare_statement(db, select_sql);
	if (!stmt) {
		_log(NORV_LOG_ERROR, "Failed to prepare sent id table read query: %s\n",
		     sqlite3_errmsg(db));
		return 1;
	}
	if (!bind_sender(db, stmt.get(), 1, sender_id))
		return 1;
	// Here an unknown sender gives SQLITE_DONE instead of a row and is a failure.
	if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
		_log(NORV_LOG_ERROR, "Getting last sent id failed: %s\n", sqlite3_errmsg(db));
		return 1;
	}
	*last_id = sqlite3_column_int64(stmt.get(), 0);
	return 0;
}
