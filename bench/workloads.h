// The batches the benchmarks measure: the plug-in's cycle through the tests'
// host, and the loops of SQL calls that bound it.
#ifndef WORKLOADS_H
#define WORKLOADS_H

#include <sqlite3.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/plugin_host.h"

// The MAC addresses of the database's first `count` devices, in the order met.
std::vector<std::string> first_devices(const std::string &path, int count);

// An instance of the plug-in, filtered on the MACs given (none: every row),
// through the tests' host, which copies every batch as a host must; the
// copies are dropped after each cycle.
class plugin_batches {
public:
	plugin_batches(const std::string &path, int segments, const std::vector<std::string> &macs);
	~plugin_batches();
	plugin_batches(const plugin_batches &) = delete;
	plugin_batches &operator=(const plugin_batches &) = delete;

	// One batch and its confirmation: the rows handed over, 0 for none.
	int64_t cycle();
	// From the first row again.
	void restart();
	const char *select_text() { return instance_.state().select_query; }

private:
	std::string name_;
	plugin_instance instance_;
	value_list macs_;
};

// The plug-in's SELECT, with its values, through bare SQLite calls: the
// statement alone (prepare, bind, step, the five column reads, finalize), or
// every SQL call a run makes (the read transaction, the check for a replaced
// file, the limit of one row more); no date texts, no document.
class sql_batches {
public:
	sql_batches(const std::string &path, const std::string &select, int segments,
		    const std::vector<std::string> &macs, bool whole_run);
	~sql_batches();
	sql_batches(const sql_batches &) = delete;
	sql_batches &operator=(const sql_batches &) = delete;

	// The rows of one batch; after the last, from the first row again.
	int64_t cycle();

private:
	sqlite3 *db_ = nullptr;
	std::string select_;
	int segments_;
	std::vector<std::string> macs_;
	bool whole_run_;
	int64_t last_id_ = 0;
};

#endif
