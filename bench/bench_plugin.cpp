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

#include "bench/workloads.h"
#include "platform/blob_api.h"
#include "platform/ds_host.h"
#include "plugin/wifiscan.h"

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

std::vector<std::string> macs_of(const std::string &path, filter_kind filter)
{
	return filter == filter_kind::two_macs ? first_devices(path, 2)
					       : std::vector<std::string>();
}

void batch_cycle_rows(benchmark::State &state, std::string path, int segments, filter_kind filter)
{
	plugin_batches batches(path, segments, macs_of(path, filter));
	int64_t rows = 0;
	for (auto _ : state) {
		int64_t n = batches.cycle();
		if (n == 0) {
			state.PauseTiming();
			batches.restart();
			state.ResumeTiming();
		}
		rows += n;
	}
	state.SetItemsProcessed(rows);
}

void bare_loop(benchmark::State &state, std::string path, int segments, filter_kind filter,
	       bool whole_run)
{
	plugin_batches plugin_run(path, segments, macs_of(path, filter));
	sql_batches batches(path, plugin_run.select_text(), segments, macs_of(path, filter),
			    whole_run);
	int64_t rows = 0;
	for (auto _ : state)
		rows += batches.cycle();
	state.SetItemsProcessed(rows);
}

// A whole backlog delivered at 512 rows a batch; the time per row of the table.
void drain(benchmark::State &state, std::string path, long size, filter_kind filter)
{
	plugin_batches batches(path, 512, macs_of(path, filter));
	for (auto _ : state) {
		batches.restart();
		while (batches.cycle()) {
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
