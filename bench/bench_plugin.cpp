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

enum class filter_kind { none, two_macs, fifth };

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
		} else if (filter == filter_kind::fifth) {
			/* two of the simulator's eight host names: about a fifth of the rows */
			macs.text("printer").text("iPhone");
			instance.set_filter(1);
			instance.set_list(WIFI_FILTER_NAME, macs.attr(), macs.count());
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
			"ORDER BY id LIMIT 2");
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

// The same SELECT as the plug-in, as a bare prepared-statement loop.
void bare_loop(benchmark::State &state, std::string path, int segments, bool dates)
{
	sqlite3 *db = nullptr;
	sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
	int64_t rows = 0;
	int64_t last_id = 0;
	char text[64];
	for (auto _ : state) {
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(
			db,
			"SELECT * from wifi_scanner_data WHERE id >= ?1  ORDER BY id ASC LIMIT ?2",
			-1, &stmt, nullptr);
		sqlite3_bind_int64(stmt, 1, last_id + 1);
		sqlite3_bind_int(stmt, 2, segments);
		int n = 0;
		while (sqlite3_step(stmt) == SQLITE_ROW) {
			int id = sqlite3_column_int(stmt, 0);
			int64_t t = sqlite3_column_int64(stmt, 1);
			benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
			benchmark::DoNotOptimize(sqlite3_column_text(stmt, 3));
			benchmark::DoNotOptimize(sqlite3_column_int(stmt, 4));
			if (dates) {
				time_t value = static_cast<time_t>(t);
				struct tm tm;
				localtime_r(&value, &tm);
				benchmark::DoNotOptimize(
					strftime(text, sizeof(text), "%d/%m/%Y %H:%M:%S", &tm));
				localtime_r(&value, &tm);
				benchmark::DoNotOptimize(
					strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S%z", &tm));
			}
			last_id = id;
			n++;
		}
		sqlite3_finalize(stmt);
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
	/* batch cycles on the smallest database: the COUNT of every run scans what
	 * remains after the last sent ID, which the drain figures show */
	const std::string reference = dbs.begin()->second;
	for (int segments : {1, 64, 512}) {
		std::string n = std::to_string(segments);
		benchmark::RegisterBenchmark(("cycle/" + n).c_str(), batch_cycle_rows, reference,
					     segments, filter_kind::none)
			->UseRealTime();
		benchmark::RegisterBenchmark(("cycle_mac/" + n).c_str(), batch_cycle_rows,
					     reference, segments, filter_kind::two_macs)
			->UseRealTime();
		benchmark::RegisterBenchmark(("bare/" + n).c_str(), bare_loop, reference, segments,
					     false)
			->UseRealTime();
		benchmark::RegisterBenchmark(("bare_dates/" + n).c_str(), bare_loop, reference,
					     segments, true)
			->UseRealTime();
	}
	for (const auto &[size, path] : dbs) {
		for (filter_kind filter : {filter_kind::none, filter_kind::fifth})
			benchmark::RegisterBenchmark(
				((filter == filter_kind::none ? "drain/" : "drain_fifth/") +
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
