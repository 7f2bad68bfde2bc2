// What the host reads of an instance of one plug-in for status, progress
// and metrics: its database and the rows that wait for it. One reader per
// plug-in, found by the plug-in's name; wifiscan_backlog.cpp is the
// wifiscan plug-in's.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ds_host.h"
#include "plugin/filter_clause.h"
#include "progress/db_identity.h"
#include "progress/id_cache.h"

namespace ds_host {

// The plug-in's own functions that the reading uses, found in the loaded
// object, so that the statements carry the plug-in's own filter clause and
// its files are read by its own code.
struct plugin_functions {
	/* the types of the plug-in's own declarations */
	decltype(&::prepare_query) prepare_query = nullptr;
	decltype(&::filters_to_query) filters_to_query = nullptr;
	decltype(&::ds_open_db) open_db = nullptr;
	decltype(&::ds_get_db_id) get_db_id = nullptr;
	decltype(&::ds_read_id_cache) read_id_cache = nullptr;
	bool complete() const
	{
		return prepare_query && filters_to_query && open_db && get_db_id && read_id_cache;
	}
};

struct backlog_reader {
	const char *plugin; /* the plug-in's name */
	// The bytes of the record of its ID cache file: a shorter file is refused.
	size_t cache_record_size;
	// The instance's database, as its options name it.
	std::string (*database)(const ds_config *config);
	// The files a writer of that database changes (the database, its
	// journal or WAL), which the host follows to run at once.
	std::vector<std::string> (*database_files)(const ds_config *config);
	// The highest row ID; -1 for an empty table.
	bool (*highest_id)(sqlite3 *db, int64_t *highest);
	// The matching rows after `after`, with the plug-in's filter.
	bool (*count_waiting)(sqlite3 *db, const plugin_functions &f, const ds_config *config,
			      int64_t after, int64_t *count);
	// The IDs of the first `count` matching rows after `after`, ascending:
	// the rows of a batch that starts there, for the keys of its parts.
	bool (*row_ids)(sqlite3 *db, const plugin_functions &f, const ds_config *config,
			int64_t after, int64_t count, std::vector<int64_t> *ids);
	// The time of the oldest (or newest) matching row after `after`; 0 for none.
	bool (*waiting_time)(sqlite3 *db, const plugin_functions &f, const ds_config *config,
			     int64_t after, bool newest, int64_t *time);
	// The last sent ID the instance's ID cache file at path holds, and the
	// database ID beside it, read by the plug-in's own function without a
	// message; false when it cannot be.
	bool (*saved_last_id)(const plugin_functions &f, const std::string &path, int64_t *id,
			      uint64_t *database_id);
	// The database's whole fingerprint, of which the database ID is a part.
	bool (*fingerprint)(sqlite3 *db, std::string *text);
	// The highest row ID of the batch the plug-in handed over last, from
	// its private state.
	int64_t (*handed_over_up_to)(const void *priv);
	// The rows of one full batch, as the options set it.
	int64_t (*batch_rows)(const ds_config *config);
	// The options that choose the rows (the filter and its values) as one
	// text: the same rows after an ID for the same text.
	std::string (*row_selection)(const ds_config *config);
	// Options that are valid but do not do what they seem to: one line each.
	void (*warnings)(const ds_config *config, std::vector<std::string> *lines);
	// When a row lacks one of the plug-in's fields, for describe.
	const char *fields_left_out;
};

// The wifiscan plug-in's (wifiscan_backlog.cpp).
extern const backlog_reader wifiscan_backlog;

// The reader of a plug-in, or NULL when the host has none for it.
const backlog_reader *find_backlog_reader(const std::string &plugin);

// The names of the plug-ins the host has readers for ("wifiscan").
std::string backlog_reader_names();

} // namespace ds_host
