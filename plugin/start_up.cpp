/*
 * The start-up of a run without a connection: the database opened, its ID
 * read, the ID cache file prepared for it and the delivery progress loaded,
 * the scan table's columns checked.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "platform/norv_logger.h"
#include "plugin/routine_parts.h"
#include "plugin/wifiscan.h"
#include "progress/db_identity.h"
#include "progress/id_cache.h"
#include "util/owned.h"

namespace {

int close_start_up(wifiscan_state *state)
{
	sqlite3_close(state->db);
	state->db = nullptr;
	return result_nothing;
}

/*
 * The rows are read by position: a table of other columns would deliver
 * numbers as texts and texts as zeros, and commit them. Empty when the
 * table fits, or does not exist (its SELECT then fails as it always did);
 * else what differs. The name of column 1 is not checked: it is read only
 * by position.
 */
void check_scan_columns(sqlite3 *db, char *differs, size_t size)
{
	differs[0] = '\0';
	owned_statement stmt = prepare_statement(db, "PRAGMA table_info(wifi_scanner_data)");
	if (!stmt)
		return;
	static const char *const expected[] = {"id", nullptr, "mac_address", "hostname",
					       "signal_str"};
	int columns = 0;
	while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
		int position = sqlite3_column_int(stmt.get(), 0);
		const char *name =
			reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 1));
		columns++;
		if (position >= 0 && position < 5 && expected[position] && !differs[0] &&
		    (!name || strcmp(name, expected[position]) != 0))
			snprintf(differs, size, "column %d is '%.64s', not '%s'", position,
				 name ? name : "", expected[position]);
	}
	if (columns > 0 && columns < 5)
		snprintf(differs, size, "%d columns, not at least 5", columns);
}

} // namespace

int start_up(ds_instance *instance, wifiscan_state *state)
{
	const char *path = instance->config->options[WIFI_DB].value.text;
	state->db = ds_open_db(path, SQLITE_OPEN_READONLY);
	if (!state->db) {
		_log(NORV_LOG_ERROR, "Failed to open database %s\n", path);
		return result_nothing;
	}
	/* Every page is read once per batch: a cache of a few pages holds the
	 * tree's upper levels, where SQLite's default would grow to 2 MB per
	 * instance while it catches up on a backlog. */
	sqlite3_exec(state->db, "PRAGMA cache_size = 16", nullptr, nullptr, nullptr);
	uint64_t db_id = ds_get_db_id(state->db);
	if (db_id == 0) {
		_log(NORV_LOG_ERROR, "Failed to get database ID\n");
		return close_start_up(state);
	}
	if (ds_init_id_cache(state->cache_path, db_id) != 0) {
		_log(NORV_LOG_ERROR, "Failed to initialize cache file\n");
		return close_start_up(state);
	}
	uint64_t stored_db_id = 0;
	uint64_t stored_last_id = 0;
	bool read = ds_read_id_cache(state->cache_path, &stored_db_id, &stored_last_id) == 0;
	int32_t id = (!read || stored_last_id > static_cast<uint64_t>(INT32_MAX))
			     ? -1
			     : static_cast<int32_t>(stored_last_id);
	state->last_id = id;
	state->pending_id = id;
	if (id == -1 || id == refused_id) {
		_log(NORV_LOG_ERROR, "Failed to retrieve last sent id\n");
		return close_start_up(state);
	}
	char differs[128];
	check_scan_columns(state->db, differs, sizeof(differs));
	if (differs[0]) {
		_log(NORV_LOG_ERROR,
		     "[%s] Table wifi_scanner_data in %s is not the scanner's: %s; nothing is "
		     "delivered\n",
		     instance->label, path, differs);
		return close_start_up(state);
	}
	return result_done;
}
