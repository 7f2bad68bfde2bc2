// Benchmarks of the plug-in, in process through the real shared object,
// beside what bounds it (a bare statement loop). scripts/bench runs them
// one at a time, alternating the variants of each comparison.
//
// Databases come from the environment: WIFISCAN_BENCH_DBS="10000=/path/a.db,100000=/path/b.db";
// WIFISCAN_PLUGIN_UNDER_TEST names another build of the plug-in to drive.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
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

std::map<long, std::string> databases()
{
	std::map<long, std::string> out;
	const char *list = getenv("WIFISCAN_BENCH_DBS");
	std::string text = list ? list : "";
	size_t at = 0;
	while (at < text.size()) {
		size_t comma = text.find(',', at);
		std::string item = text.substr(at, comma == std::string::npos ? std::string::npos
									      : comma - at);
		size_t eq = item.find('=');
		if (eq != std::string::npos)
			out[std::stol(item.substr(0, eq))] = item.substr(eq + 1);
		if (comma == std::string::npos)
			break;
		at = comma + 1;
	}
	return out;
}

/* two_macs: two of the database's devices, the first ones met; scripts/bench
 * makes its databases with ten, so the filter matches about a fifth */
enum class filter_kind { none, two_macs };

// An instance of the plug-in through the tests' host, which copies every
// batch as a host must; the copies are dropped after each cycle.
struct bench_instance {
	std::string name;
	std::string db;
	plugin_instance instance;
	value_list macs;

	bench_instance(const std::string &path, int segments, filter_kind filter)
		: name(unique_name("bench_" + std::to_string(segments) + "_" +
				   std::to_string(static_cast<int>(filter)))),
		  db(path), instance(name, "bench")
	{
		instance.set_db(db);
		instance.set_segments(segments);
		if (filter == filter_kind::two_macs) {
			for (const std::string &mac : first_macs(path))
				macs.text(mac.c_str());
			instance.set_filter(2);
			instance.set_list(WIFI_FILTER_MAC, macs.attr(), macs.count());
		}
		unlink(cache_path_of(name).c_str());
		instance.init();
	}
	~bench_instance()
	{
		instance.deinit();
		unlink(cache_path_of(name).c_str());
	}
	// One batch and its confirmation; false when nothing was handed over.
	bool cycle()
	{
		host().clear();
		if (instance.routine() == 1)
			return false;
		instance.status(0);
		return true;
	}
	void restart()
	{
		instance.state().last_id = 0;
		instance.state().pending_id = 0;
	}
	static std::vector<std::string> first_macs(const std::string &path)
	{
		std::vector<std::string> out;
		sqlite3 *raw = nullptr;
		sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
		owned_connection db(raw);
		owned_statement stmt = prepare_statement(
			db.get(),
			"SELECT mac_address FROM wifi_scanner_data WHERE mac_address NOT NULL "
			"GROUP BY mac_address ORDER BY min(id) LIMIT 2");
		while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW)
			out.push_back(
				reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)));
		return out;
	}
};

// Rows handed over, counted from the batches the host kept.
int64_t rows_in_kept()
{
	if (host().batches.empty())
		return 0;
	const blob_attr *root = reinterpret_cast<const blob_attr *>(host().batches.back().data());
	if (blob_id(root) != BLOBMSG_TYPE_ARRAY)
		return 1;
	int64_t n = 0;
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blob_for_each_attr(pos, root, rem) n++;
	return n;
}

void batch_cycle_rows(benchmark::State &state, std::string path, int segments, filter_kind filter)
{
	bench_instance instance(path, segments, filter);
	int64_t rows = 0;
	for (auto _ : state) {
		if (!instance.cycle()) {
			state.PauseTiming();
			instance.restart();
			state.ResumeTiming();
			continue;
		}
		rows += rows_in_kept();
	}
	state.SetItemsProcessed(rows);
}

// The plug-in's SELECT as a bare prepared-statement loop: the SQL calls
// alone, or every SQL call a run makes (the read transaction, the check for
// a replaced file, the limit of one row more), without date texts or a document.
void bare_loop(benchmark::State &state, std::string path, int segments, filter_kind filter,
	       bool whole_run)
{
	bench_instance instance(path, segments, filter);
	std::vector<std::string> macs;
	if (filter == filter_kind::two_macs)
		macs = bench_instance::first_macs(path);
	const std::string select = instance.instance.state().select_query;
	sqlite3 *db = nullptr;
	sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
	int64_t rows = 0;
	int64_t last_id = 0;
	for (auto _ : state) {
		if (whole_run) {
			int moved = 0;
			sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
			sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
		}
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr);
		sqlite3_bind_int64(stmt, 1, last_id + 1);
		sqlite3_bind_int64(stmt, 2, segments + (whole_run ? 1 : 0));
		int parameter = 3;
		for (const std::string &mac : macs)
			sqlite3_bind_text(stmt, parameter++, mac.c_str(), -1, SQLITE_TRANSIENT);
		int n = 0;
		while (sqlite3_step(stmt) == SQLITE_ROW && n < segments) {
			last_id = sqlite3_column_int64(stmt, 0);
			benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 1));
			benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
			benchmark::DoNotOptimize(sqlite3_column_text(stmt, 3));
			benchmark::DoNotOptimize(sqlite3_column_int(stmt, 4));
			n++;
		}
		sqlite3_finalize(stmt);
		if (whole_run)
			sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
		if (n == 0)
			last_id = 0;
		rows += n;
	}
	sqlite3_close(db);
	state.SetItemsProcessed(rows);
}

// A whole backlog delivered at 512 rows a batch; the time per row of the table.
void drain(benchmark::State &state, std::string path, long size, filter_kind filter)
{
	bench_instance instance(path, 512, filter);
	for (auto _ : state) {
		instance.restart();
		while (instance.cycle()) {
		}
	}
	state.SetItemsProcessed(state.iterations() * size);
	state.counters["ns_per_row"] = benchmark::Counter(
		static_cast<double>(size) * static_cast<double>(state.iterations()),
		benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

int main(int argc, char **argv)
{
	setenv("NORV_LOG_LEVEL", "5", 0);
	setenv("TZ", "UTC", 0);
	tzset();
	auto dbs = databases();
	if (dbs.empty()) {
		fprintf(stderr,
			"set WIFISCAN_BENCH_DBS=ROWS=PATH,... (scripts/bench makes them)\n");
		return 2;
	}
	/* batch cycles on the smallest database: the drain figures show how a
	 * run's cost follows the backlog */
	const std::string reference = dbs.begin()->second;
	for (int segments : {1, 64, 512}) {
		std::string n = std::to_string(segments);
		for (filter_kind filter : {filter_kind::none, filter_kind::two_macs}) {
			std::string kind = filter == filter_kind::none ? "" : "_mac";
			benchmark::RegisterBenchmark(("cycle" + kind + "/" + n).c_str(),
						     batch_cycle_rows, reference, segments, filter)
				->UseRealTime();
			benchmark::RegisterBenchmark(("bare" + kind + "/" + n).c_str(), bare_loop,
						     reference, segments, filter, false)
				->UseRealTime();
			benchmark::RegisterBenchmark(("run" + kind + "/" + n).c_str(), bare_loop,
						     reference, segments, filter, true)
				->UseRealTime();
		}
	}
	for (const auto &[size, path] : dbs) {
		for (filter_kind filter : {filter_kind::none, filter_kind::two_macs})
			benchmark::RegisterBenchmark(
				((filter == filter_kind::none ? "drain/" : "drain_mac/") +
				 std::to_string(size))
					.c_str(),
				drain, path, size, filter)
				->Unit(benchmark::kMillisecond)
				->Iterations(size >= 1000000 ? 1 : 3)
				->UseRealTime();
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
