// What the host reads of a wifiscan instance: its database, named by option
// wifi_db, and the rows of table wifi_scanner_data that wait, counted with
// the plug-in's own texts and filter clause.
#include <sqlite3.h>
#include <sys/stat.h>

#include "host/common/batch_json.h"
#include "host/common/host_log.h"
#include "host/watch/backlog_reader.h"
#include "platform/blob_api.h"
#include "plugin/filter_type.h"
#include "plugin/scan_table.h"
#include "plugin/wifiscan.h"
#include "util/owned.h"

namespace ds_host {

namespace {

std::string database(const ds_config *config)
{
	const char *path = config->options[WIFI_DB].value.text;
	return path ? path : "";
}

/* SQLite's: the database, and its rollback journal or write-ahead log */
std::vector<std::string> database_files(const ds_config *config)
{
	std::string db = database(config);
	if (db.empty())
		return {};
	return {db, db + "-journal", db + "-wal"};
}

/* One of the scan table's statements with the instance's filter clause. */
owned_statement prepare_with_clause(sqlite3 *db, const char *format, const plugin_functions &f,
				    const ds_config *config)
{
	owned_sqlite_string clause(filter_clause_text(config, f.prepare_query));
	owned_sqlite_string sql(sqlite3_mprintf(format, clause ? clause.get() : ""));
	if (!sql)
		return owned_statement();
	owned_statement stmt = prepare_statement(db, sql.get());
	if (!stmt)
		return stmt;
	if (const ds_option *list = active_filter_list(config))
		f.filters_to_query(&list->value, stmt.get());
	return stmt;
}

/* The matching rows after ?1, with the plug-in's count text. */
bool count_waiting(sqlite3 *db, const plugin_functions &f, const ds_config *config, int64_t after,
		   int64_t *count)
{
	owned_statement stmt = prepare_with_clause(db, scan_count_format, f, config);
	if (!stmt || sqlite3_bind_int64(stmt.get(), 1, after) != SQLITE_OK ||
	    sqlite3_step(stmt.get()) != SQLITE_ROW)
		return false;
	*count = sqlite3_column_int64(stmt.get(), 0);
	return true;
}

/* The IDs of the first ?2 matching rows after ?1, as the plug-in's SELECT
 * takes them. */
bool row_ids(sqlite3 *db, const plugin_functions &f, const ds_config *config, int64_t after,
	     int64_t count, std::vector<int64_t> *ids)
{
	owned_statement stmt = prepare_with_clause(db, scan_ids_format, f, config);
	if (!stmt || sqlite3_bind_int64(stmt.get(), 1, after) != SQLITE_OK ||
	    sqlite3_bind_int64(stmt.get(), 2, count) != SQLITE_OK)
		return false;
	ids->clear();
	int rc;
	while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
		ids->push_back(sqlite3_column_int64(stmt.get(), 0));
	return rc == SQLITE_DONE;
}

/* The highest row ID; -1 for an empty table. */
bool highest_id(sqlite3 *db, int64_t *highest)
{
	owned_statement stmt = prepare_statement(db, scan_highest_id);
	if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW)
		return false;
	*highest = sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL
			   ? -1
			   : sqlite3_column_int64(stmt.get(), 0);
	return true;
}

/* The time of the oldest (or newest) matching row after ?1; 0 for none. */
bool waiting_time(sqlite3 *db, const plugin_functions &f, const ds_config *config, int64_t after,
		  bool newest, int64_t *time)
{
	owned_statement stmt = prepare_with_clause(
		db, newest ? scan_newest_waiting_format : scan_oldest_waiting_format, f, config);
	if (!stmt || sqlite3_bind_int64(stmt.get(), 1, after) != SQLITE_OK)
		return false;
	int rc = sqlite3_step(stmt.get());
	*time = rc == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), scan_column_time) : 0;
	return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

/* Read as the plug-in reads it, never blocking on a FIFO in its place. */
bool saved_last_id(const plugin_functions &f, const std::string &path, int64_t *id,
		   uint64_t *database_id)
{
	struct stat st;
	if (!f.read_id_cache || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return false;
	quiet_messages quiet;
	uint64_t db_id = 0, last_id = 0;
	if (f.read_id_cache(path.c_str(), &db_id, &last_id) != 0)
		return false;
	*id = static_cast<int64_t>(last_id);
	*database_id = db_id;
	return true;
}

bool fingerprint(sqlite3 *db, std::string *text)
{
	owned_statement stmt = prepare_statement(db, "SELECT fingerprint FROM metadata LIMIT 1");
	if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW)
		return false;
	const unsigned char *value = sqlite3_column_text(stmt.get(), 0);
	if (!value)
		return false;
	*text = reinterpret_cast<const char *>(value);
	return !text->empty();
}

int64_t handed_over_up_to(const void *priv)
{
	return static_cast<const wifiscan_state *>(priv)->pending_id;
}

int64_t batch_rows(const ds_config *config) { return config->options[WIFI_SEGMENTS].value.integer; }

/* The filter type and the active list's entries, in their order. */
std::string row_selection(const ds_config *config)
{
	std::string text =
		"wifi_filter=" + std::to_string(config->options[WIFI_FILTER].value.integer);
	if (const ds_option *list = active_filter_list(config)) {
		text += std::string(" ") + list->name + "=";
		if (list->count > 0)
			append_batch_json(text, list->value.list);
	}
	return text;
}

/* The scanner's form of a MAC: six lowercase hexadecimal pairs, colons between. */
bool scanner_mac(const std::string &mac)
{
	if (mac.size() != 17)
		return false;
	for (size_t i = 0; i < mac.size(); i++) {
		char c = mac[i];
		bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
		if (!ok)
			return false;
	}
	return true;
}

/* The value of wifi_filter that compares MACs. */
int32_t macs_filter_value()
{
	for (const filter_type &type : filter_types)
		if (type.list_option == WIFI_FILTER_MAC)
			return type.value;
	return -1;
}

/* Filter values that filter nothing, a filter without values, batches of no
 * row, a batch size that does nothing, MACs that can never match. */
void warnings(const ds_config *config, std::vector<std::string> *lines)
{
	const ds_option *options = config->options;
	int32_t chosen = static_cast<int32_t>(options[WIFI_FILTER].value.integer);
	const filter_type *active = nullptr;
	for (const filter_type &type : filter_types)
		if (type.value == chosen)
			active = &type;
	for (const filter_type &type : filter_types) {
		if (type.list_option < 0)
			continue;
		const ds_option &list = options[type.list_option];
		if (&type != active && list.count > 0)
			lines->push_back(std::string("option ") + list.name + " has " +
					 std::to_string(list.count) +
					 " entries, but they filter nothing: wifi_filter is " +
					 (active ? active->name : "another type") +
					 " (give wifi_filter=" + type.name + ")");
		if (&type == active && list.count == 0)
			lines->push_back(std::string("wifi_filter is ") + type.name + ", but " +
					 list.name + " lists no value to compare");
	}
	if (options[WIFI_SEGMENTS].value.integer == 0)
		lines->push_back("wifi_segments is 0: the instance hands over no rows");
	else if (options[WIFI_OBJECT].value.boolean && options[WIFI_SEGMENTS].value.integer != 1)
		lines->push_back("wifi_segments is " +
				 std::to_string(options[WIFI_SEGMENTS].value.integer) +
				 ", but does nothing with wifi_object=1: each row is a document of "
				 "its own");
	/* the match is exact: a MAC in another form than the scanner's matches nothing */
	const ds_option &macs = options[WIFI_FILTER_MAC];
	if (macs.count > 0 && chosen == macs_filter_value()) {
		size_t rem = 0;
		blob_attr *pos = nullptr;
		blob_for_each_attr(pos, macs.value.list, rem)
		{
			std::string mac =
				blob_id(pos) == BLOBMSG_TYPE_STRING ? blobmsg_get_string(pos) : "";
			if (!scanner_mac(mac))
				lines->push_back(
					"wifi_filter_mac has '" + mac +
					"', which matches no row: the scanner writes a MAC "
					"as aa:bb:cc:dd:ee:ff, lowercase, and the match is "
					"exact");
		}
	}
}

} // namespace

/* the database ID and the last sent ID, 8 bytes each */
constexpr size_t cache_record_size = 16;

const backlog_reader wifiscan_backlog = {
	"wifiscan",
	cache_record_size,
	database,
	database_files,
	highest_id,
	count_waiting,
	row_ids,
	waiting_time,
	saved_last_id,
	fingerprint,
	handed_over_up_to,
	batch_rows,
	row_selection,
	warnings,
	"a row has mac and host only where the scanner wrote them (not NULL): host is\n"
	"left out of a row whose device's host name the scanner did not see",
};

} // namespace ds_host
