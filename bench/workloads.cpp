/*
 * Reads a scan database batch by batch in two ways, through a plug-in instance and through bare
 * SQLite calls, so that their costs can be set side by side. Both classes offer cycle(), which
 * takes one batch and returns its row count. The plug-in keeps its position in its own state,
 * which restart() sets back to 0; the bare loop keeps the last id itself and rewinds after an
 * empty batch. first_devices() supplies the addresses that either can filter on.
 */
#include "bench/workloads.h"

#include <stdlib.h>
#include <unistd.h>

#include "platform/blob_api.h"
#include "tests/support/test_host.h"
#include "util/owned.h"

std::vector<std::string> first_devices(const std::string &path, int count)
{
	std::vector<std::string> out;
	sqlite3 *raw = nullptr;
	sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
	owned_connection db(raw);
	// Grouping gives each address once, and min(id) orders them by first appearance: ids 1, 2, 3
	// with addresses B, A, B give B, then A.
	owned_statement stmt = prepare_statement(
		db.get(), "SELECT mac_address FROM wifi_scanner_data WHERE mac_address NOT NULL "
			  "GROUP BY mac_address ORDER BY min(id) LIMIT ?1");
	// Without a statement, neither the binding nor the loop runs and the list comes back empty.
	if (stmt)
		sqlite3_bind_int(stmt.get(), 1, count);
	while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW)
		out.push_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)));
	return out;
}

plugin_batches::plugin_batches(const std::string &path, int segments,
			       const std::vector<std::string> &macs)
	: name_(unique_name("bench_" + std::to_string(segments) + "_" +
			    std::to_string(macs.size()))),
	  instance_(name_, "bench")
{
	instance_.set_db(path);
	instance_.set_segments(segments);
	if (!macs.empty()) {
		for (const std::string &mac : macs)
			macs_.text(mac.c_str());
		instance_.set_filter(2);
		instance_.set_list(WIFI_FILTER_MAC, macs_.attr(), macs_.count());
	}
	// Goes before init(), so that no cache file left under this name is there when the instance
	// starts.
	unlink(cache_path_of(name_).c_str());
	instance_.init();
}

plugin_batches::~plugin_batches()
{
	instance_.deinit();
	unlink(cache_path_of(name_).c_str());
}

int64_t plugin_batches::cycle()
{
	host().clear();
	// A result of 1 counts as no batch; returning here keeps back() from being called without one.
	if (instance_.routine() == 1)
		return 0;
	const blob_attr *root = reinterpret_cast<const blob_attr *>(host().batches.back().data());
	int64_t rows = 0;
	size_t rem = 0;
	blob_attr *pos = nullptr;
	// A root that is not an array is a single row's document; in an array each element is a row.
	if (blob_id(root) != BLOBMSG_TYPE_ARRAY)
		rows = 1;
	else
		blob_for_each_attr(pos, root, rem) rows++;
	instance_.status(0);
	return rows;
}

void plugin_batches::restart()
{
	instance_.state().last_id = 0;
	instance_.state().pending_id = 0;
}

sql_batches::sql_batches(const std::string &path, const std::string &select, int segments,
			 const std::vector<std::string> &macs, bool whole_run)
	: select_(select), segments_(segments), macs_(macs), whole_run_(whole_run)
{
	sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
}

sql_batches::~sql_batches() { sqlite3_close(db_); }

int64_t sql_batches::cycle()
{
	if (whole_run_) {
		int moved = 0;
		sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
		sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
	}
	sqlite3_stmt *stmt = nullptr;
	sqlite3_prepare_v2(db_, select_.c_str(), -1, &stmt, nullptr);
	sqlite3_bind_int64(stmt, 1, last_id_ + 1);
	// A whole run asks for one row more: with 64 segments the limit is 65, and the loop steps to
	// the 65th row but neither reads nor counts it.
	sqlite3_bind_int64(stmt, 2, segments_ + (whole_run_ ? 1 : 0));
	int parameter = 3;
	for (const std::string &mac : macs_)
		sqlite3_bind_text(stmt, parameter++, mac.c_str(), -1, SQLITE_TRANSIENT);
	int64_t rows = 0;
	while (sqlite3_step(stmt) == SQLITE_ROW && rows < segments_) {
		last_id_ = sqlite3_column_int64(stmt, 0);
		if (sqlite3_column_int64(stmt, 1) == -1 ||
		    sqlite3_column_text(stmt, 2) == reinterpret_cast<const unsigned char *>(1) ||
		    sqlite3_column_text(stmt, 3) == reinterpret_cast<const unsigned char *>(1) ||
		    sqlite3_column_int(stmt, 4) == 1 << 30)
			abort(); /* never: keeps the reads */
		rows++;
	}
	// Finalized before the COMMIT: after an early stop the statement is still active and would
	// hold its read lock past it.
	sqlite3_finalize(stmt);
	if (whole_run_)
		sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
	if (rows == 0)
		last_id_ = 0;
	return rows;
}
