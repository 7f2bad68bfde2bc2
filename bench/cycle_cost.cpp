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
#include <type_traits>
#include <vector>

#include "bench/workloads.h"

namespace {

template <typename Batches>
__attribute__((noinline)) int64_t run_cycles(Batches &batches, long count)
{
	int64_t rows = 0;
	for (long i = 0; i < count; i++) {
		int64_t n = batches.cycle();
		if constexpr (std::is_same_v<Batches, plugin_batches>)
			if (n == 0)
				batches.restart();
		rows += n;
	}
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
	std::string db = argv[1], variant = argv[2];
	int segments = atoi(argv[3]);
	int macs = atoi(argv[4]);
	long count = atol(argv[5]);
	std::vector<std::string> filter;
	if (macs > 0)
		filter = first_devices(db, macs);
	int64_t rows = 0;
	plugin_batches plugin_run(db, segments, filter);
	if (variant == "plugin") {
		plugin_run.cycle(); /* opens the database */
		rows = measured_cycles(
			[](void *c, long n) {
				return run_cycles(*static_cast<plugin_batches *>(c), n);
			},
			&plugin_run, count);
	} else if (variant == "select" || variant == "run") {
		sql_batches sql(db, plugin_run.select_text(), segments, filter, variant == "run");
		sql.cycle();
		rows = measured_cycles(
			[](void *c, long n) {
				return run_cycles(*static_cast<sql_batches *>(c), n);
			},
			&sql, count);
	} else {
		fprintf(stderr, "unknown variant %s\n", variant.c_str());
		return 2;
	}
	printf("%lld\n", static_cast<long long>(rows));
	return 0;
}
