/* Database access and identity. */
#include "progress/db_identity.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/norv_logger.h"
#include "util/owned.h"

namespace {

constexpr int busy_timeout_ms = 1000;
constexpr size_t fingerprint_length = 36; /* a canonical UUID text */
constexpr int id_digits = 8;              /* the first group of the UUID */

const char fingerprint_sql[] = "SELECT fingerprint FROM metadata LIMIT 1";

} // namespace

extern "C" sqlite3 *ds_open_db(const char *path, int flags)
{
	sqlite3 *db = nullptr;
	/* a FIFO (or a device) would block the open for good */
	struct stat st;
	bool not_a_file = path && stat(path, &st) == 0 && !S_ISREG(st.st_mode);
	// A failed sqlite3_open_v2 usually still yields a handle, so it has to be closed; for a path
	// that is no regular file db is still NULL, which sqlite3_close ignores.
	if (not_a_file || sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
		_log(NORV_LOG_ERROR, "Failed to open database '%s'\n", path);
		sqlite3_close(db);
		return nullptr;
	}
	// SQLite may open a write-protected file read-only even when writing was asked for, and still
	// report success.
	if (flags != SQLITE_OPEN_READONLY && sqlite3_db_readonly(db, nullptr) != 0) {
		_log(NORV_LOG_ERROR, "Database '%s' is read-only\n", path);
		sqlite3_close(db);
		return nullptr;
	}
	sqlite3_busy_timeout(db, busy_timeout_ms);
	return db;
}

extern "C" uint64_t ds_get_db_id(sqlite3 *db)
{
	owned_statement stmt = prepare_statement(db, fingerprint_sql);
	if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW)
		return 0;
	// The text belongs to the statement and is gone once stmt is finalized, so the digits are
	// copied out here.
	const char *fingerprint =
		reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
	if (!fingerprint) {
		_log(NORV_LOG_ERROR, "Failed to retrieve database ID\n");
		return 0;
	}
	if (strlen(fingerprint) < fingerprint_length) {
		_log(NORV_LOG_ERROR, "Invalid database ID\n");
		return 0;
	}
	// Zero-filled, so the digits stay terminated when a dash ends the loop early: "12ab-" leaves
	// "12ab", which gives 4779.
	char digits[id_digits + 1] = {};
	for (int i = 0; i < id_digits && fingerprint[i] != '-'; i++) {
		if (!isxdigit(static_cast<unsigned char>(fingerprint[i]))) {
			_log(NORV_LOG_ERROR, "Invalid UUID\n");
			return 0;
		}
		digits[i] = fingerprint[i];
	}
	uint64_t id = strtoull(digits, nullptr, 16);
	// An all-zero group or a leading dash ends here, as 0 is what start_up takes for failure.
	if (id == 0) {
		_log(NORV_LOG_ERROR, "Invalid UUID\n");
		return 0;
	}
	return id;
}
