// What one batch costs, for counting instructions under callgrind: the
// plug-in's cycle (routine, then the confirmation) or one of the loops that
// bound it, run CYCLES times inside measured_cycles() after one cycle that
// opens the database. scripts/bench runs it with
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=measured_cycles
// and divides the instructions by the rows it prints.
//
// Usage: wifiscan_cycle_cost DB VARIANT SEGMENTS MACS CYCLES
//   VARIANT  plugin: the plug-in through the tests' host, which copies each batch
//            select: the SELECT alone (prepare, bind, step, the five column reads, finalize)
//            run:    every SQL call a run makes (the read transaction, the check for a
//                    replaced file, the SELECT), without date texts or a document
//   MACS     0 for every row, else a MAC filter on that many of the database's
//            devices, the first ones met
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/blob_api.h"
#include "platform/ds_host.h"
#include "plugin/wifiscan.h"
#include "tests/support/fixtures.h"
#include "tests/support/plugin_host.h"
#include "tests/support/test_host.h"
#include "util/owned.h"

namespace {

std::vector<std::string> first_devices(const char *path, int count)
{
	std::vector<std::string> out;
	sqlite3 *raw = nullptr;
	sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY, nullptr);
	owned_connection db(raw);
	owned_statement stmt = prepare_statement(
		db.get(), "SELECT mac_address FROM wifi_scanner_data WHERE mac_address NOT NULL "
			  "GROUP BY mac_address ORDER BY min(id) LIMIT ?1");
	if (stmt)
		sqlite3_bind_int(stmt.get(), 1, count);
	while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW)
		out.push_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)));
	return out;
}

struct workload {
	const char *db;
	std::string variant;
	int segments;
	std::vector<std::string> macs;
};

// The plug-in, as a host drives it.
struct plugin_cycles {
	std::string name;
	plugin_instance instance;
	value_list values;

	explicit plugin_cycles(const workload &work)
		: name(unique_name("cost")), instance(name, "cost")
	{
		instance.set_db(work.db);
		instance.set_segments(work.segments);
		if (!work.macs.empty()) {
			for (const std::string &mac : work.macs)
				values.text(mac.c_str());
			instance.set_filter(2);
			instance.set_list(WIFI_FILTER_MAC, values.attr(), values.count());
		}
		unlink(cache_path_of(name).c_str());
		instance.init();
	}
	~plugin_cycles()
	{
		instance.deinit();
		unlink(cache_path_of(name).c_str());
	}
	int64_t cycle()
	{
		host().clear();
		if (instance.routine() == 1) {
			instance.state().last_id = 0; /* from the start again */
			instance.state().pending_id = 0;
			return 0;
		}
		const blob_attr *root =
			reinterpret_cast<const blob_attr *>(host().batches.back().data());
		int64_t rows = 0;
		size_t rem = 0;
		blob_attr *pos = nullptr;
		if (blob_id(root) != BLOBMSG_TYPE_ARRAY)
			rows = 1;
		else
			blob_for_each_attr(pos, root, rem) rows++;
		instance.status(0);
		return rows;
	}
};

// The plug-in's own SELECT text and values, through bare SQLite calls.
struct sql_cycles {
	sqlite3 *db = nullptr;
	std::string select;
	const workload &work;
	bool whole_run;
	int64_t last_id = 0;

	sql_cycles(const workload &w, const std::string &select_text)
		: select(select_text), work(w), whole_run(w.variant == "run")
	{
		sqlite3_open_v2(work.db, &db, SQLITE_OPEN_READONLY, nullptr);
	}
	~sql_cycles() { sqlite3_close(db); }
	int64_t cycle()
	{
		if (whole_run) {
			int moved = 0;
			sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
			sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
		}
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr);
		sqlite3_bind_int64(stmt, 1, last_id + 1);
		sqlite3_bind_int64(stmt, 2, work.segments + (whole_run ? 1 : 0));
		int parameter = 3;
		for (const std::string &mac : work.macs)
			sqlite3_bind_text(stmt, parameter++, mac.c_str(), -1, SQLITE_TRANSIENT);
		int64_t rows = 0;
		while (sqlite3_step(stmt) == SQLITE_ROW && rows < work.segments) {
			last_id = sqlite3_column_int64(stmt, 0);
			if (sqlite3_column_int64(stmt, 1) == -1 ||
			    sqlite3_column_text(stmt, 2) ==
				    reinterpret_cast<const unsigned char *>(1) ||
			    sqlite3_column_text(stmt, 3) ==
				    reinterpret_cast<const unsigned char *>(1) ||
			    sqlite3_column_int(stmt, 4) == 1 << 30)
				abort(); /* never: keeps the reads */
			rows++;
		}
		sqlite3_finalize(stmt);
		if (whole_run)
			sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
		if (rows == 0)
			last_id = 0;
		return rows;
	}
};

template <typename Cycles>
__attribute__((noinline)) int64_t run_cycles(Cycles &cycles, long count)
{
	int64_t rows = 0;
	for (long i = 0; i < count; i++)
		rows += cycles.cycle();
	return rows;
}

} // namespace

// callgrind counts what runs inside this function.
extern "C" __attribute__((noinline, visibility("default"))) int64_t
measured_cycles(int64_t (*run)(void *, long), void *cycles, long count)
{
	return run(cycles, count);
}

int main(int argc, char **argv)
{
	if (argc != 6) {
		fprintf(stderr,
			"usage: wifiscan_cycle_cost DB plugin|select|run SEGMENTS MACS CYCLES\n");
		return 2;
	}
	setenv("NORV_LOG_LEVEL", "5", 0);
	tzset();
	workload work{argv[1], argv[2], atoi(argv[3]), {}};
	int macs = atoi(argv[4]);
	long count = atol(argv[5]);
	if (macs > 0)
		work.macs = first_devices(work.db, macs);
	int64_t rows = 0;
	plugin_cycles plugin_run(work);
	if (work.variant == "plugin") {
		plugin_run.cycle(); /* opens the database */
		rows = measured_cycles(
			[](void *c, long n) {
				return run_cycles(*static_cast<plugin_cycles *>(c), n);
			},
			&plugin_run, count);
	} else if (work.variant == "select" || work.variant == "run") {
		sql_cycles sql(work, plugin_run.instance.state().select_query);
		sql.cycle();
		rows = measured_cycles(
			[](void *c, long n) {
				return run_cycles(*static_cast<sql_cycles *>(c), n);
			},
			&sql, count);
	} else {
		fprintf(stderr, "unknown variant %s\n", work.variant.c_str());
		return 2;
	}
	printf("%lld\n", static_cast<long long>(rows));
	return 0;
}
