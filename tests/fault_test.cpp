/*
 * Failures injected on purpose: an SQLite allocator that fails from the N-th
 * allocation on (or only the N-th), for every N over a whole instance life,
 * and asprintf failing in plugin_init. The plug-in is a build of the same
 * objects whose asprintf calls go through __wrap_asprintf, defined here.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/plugin_host.h"

namespace {

/* --- the failing SQLite allocator --- */
sqlite3_mem_methods default_methods;
long allocations = 0; /* counted while armed */
long fail_from = 0;   /* 0: never */
bool fail_only_one = false;
long failures = 0;

// Calls are numbered from 1: with fail_from 3 the first two pass and the third fails, and so does
// each later one unless fail_only_one is set. While disarmed it returns before counting, so both
// counters keep their last values for the caller to read.
bool should_fail()
{
	if (fail_from == 0)
		return false;
	allocations++;
	bool fail = fail_only_one ? allocations == fail_from : allocations >= fail_from;
	failures += fail;
	return fail;
}

void *failing_malloc(int n) { return should_fail() ? nullptr : default_methods.xMalloc(n); }

// A refused resize leaves p alone, so the old block stays valid and still belongs to SQLite.
void *failing_realloc(void *p, int n)
{
	return should_fail() ? nullptr : default_methods.xRealloc(p, n);
}

// Resets the counters, so each life is counted on its own. LONG_MAX as n counts without failing; 0
// would also stop the counting.
void arm(long n, bool only_one)
{
	allocations = 0;
	failures = 0;
	fail_only_one = only_one;
	fail_from = n;
}

void disarm() { fail_from = 0; }

/* --- asprintf, failing the N-th call when asked --- */
int asprintf_calls = 0;
int asprintf_fail_at = 0;

} // namespace

extern "C" __attribute__((visibility("default"))) int __wrap_asprintf(char **out,
								      const char *format, ...)
{
	// The && leaves calls uncounted while nothing is asked for. Only one call fails: with 2 the
	// first succeeds, the second returns -1 and a third succeeds again.
	if (asprintf_fail_at && ++asprintf_calls == asprintf_fail_at)
		return -1;
	va_list args;
	va_start(args, format);
	int n = vasprintf(out, format, args);
	va_end(args);
	return n;
}

namespace {

constexpr int rows_in_db = 10;

/* One instance life under a failing allocator; returns the allocations it made. */
long instance_life(const std::string &db, long fail_at, bool only_one)
{
	std::string name = unique_name("alloc");
	std::string cache = cache_path_of(name);
	unlink(cache.c_str());
	int64_t confirmed = 0;
	// 0 counts as confirmed because a cache file may exist before the first delivery.
	std::vector<int64_t> confirmed_ids = {0};
	long made = 0;
	{
		plugin_instance instance(name);
		instance.set_db(db);
		instance.set_segments(3);
		host().clear();
		arm(fail_at, only_one);
		EXPECT_EQ(instance.init(), 0) << "init uses no SQLite memory";
		/* a life with failures, then one where allocations succeed again */
		for (int run = 0; run < 30; run++) {
			// Runs 0 to 5 meet the failures; the 24 after them must deliver whatever is left. The
			// loop cannot end before run 6, so made is set in each life and covers those six runs
			// only.
			if (run == 6) {
				made = allocations;
				disarm();
			}
			size_t before = host().batches.size();
			int result = instance.routine();
			// Even a routine that failed must have finalized its statements; without an open
			// database there is nothing to ask.
			if (instance.state().db) {
				EXPECT_EQ(sqlite3_next_stmt(instance.state().db, nullptr), nullptr);
			}
			if (host().batches.size() == before) {
				EXPECT_EQ(result, 1);
				if (run >= 6 && confirmed == rows_in_db)
					break;
				continue;
			}
			// A batch must go on right after the last confirmed ID: with 3 confirmed it starts at
			// 4. After a failed delivery confirmed is unchanged, so the same rows have to come
			// again.
			std::vector<int64_t> rows = batch_row_ids(host().batches.back());
			for (size_t i = 0; i < rows.size(); i++)
				EXPECT_EQ(rows[i], confirmed + 1 + static_cast<int64_t>(i))
					<< "a batch with rows missing from its middle, fail_at "
					<< fail_at;
			bool deliver = run % 3 != 1;
			instance.status(deliver ? 0 : 5);
			if (deliver && !rows.empty()) {
				confirmed = rows.back();
				confirmed_ids.push_back(confirmed);
			}
			bytes file = read_file(cache);
			if (file.size() >= 16) {
				uint64_t stored = 0;
				for (int i = 8; i < 16; i++)
					stored = stored << 8 | file[static_cast<size_t>(i)];
				EXPECT_NE(std::find(confirmed_ids.begin(), confirmed_ids.end(),
						    static_cast<int64_t>(stored)),
					  confirmed_ids.end())
					<< "the cache file holds an ID that was not confirmed";
			}
		}
		disarm();
		EXPECT_EQ(confirmed, rows_in_db) << "rows left undelivered, fail_at " << fail_at;
		EXPECT_EQ(instance.deinit(), 0);
	}
	unlink(cache.c_str());
	return made;
}

class Faults : public ::testing::Test {
protected:
	void SetUp() override
	{
		cache_dir();
		db = dir.file("scan.db");
		make_scan_db(db, "000001ff-1111-2222-3333-444444444444");
		add_scan_rows(db, 1, rows_in_db);
	}
	temp_dir dir;
	std::string db;
};

// The first life fails nothing and gives the number of allocations; each N up to it is then tried
// in both modes. At total + 1 a failure is not required, as the undisturbed life made no such
// allocation.
TEST_F(Faults, EverySqliteAllocationFailing)
{
	long total = instance_life(db, LONG_MAX, false);
	ASSERT_GT(total, 50) << "the allocator is not in use";
	printf("an instance life makes %ld SQLite allocations\n", total);
	for (bool only_one : {false, true})
		for (long n = 1; n <= total + 1; n++) {
			SCOPED_TRACE((only_one ? "only allocation " : "from allocation ") +
				     std::to_string(n));
			instance_life(db, n, only_one);
			if (n <= total) {
				EXPECT_GT(failures, 0) << "no allocation failed";
			}
			if (HasFailure())
				return;
		}
}

TEST_F(Faults, AsprintfFailuresInInit)
{
	struct {
		int fail_at;
		std::vector<std::string> messages;
		bool cache_path, select_query, count_query;
	} cases[] = {
		{1,
		 {"Failed to allocate memory for cache file path\n", "Failed to get cache file\n"},
		 false,
		 false,
		 false},
		{2, {}, true, false, false},
		{3, {}, true, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fail_at);
		plugin_instance instance(unique_name("asprintf"));
		host().clear();
		// Counting restarts here, or the calls of the case before would shift which one fails.
		asprintf_calls = 0;
		asprintf_fail_at = c.fail_at;
		EXPECT_EQ(instance.init(), 1);
		asprintf_fail_at = 0;
		EXPECT_EQ(host().texts(), c.messages);
		// What was allocated before the failing call stays set and what comes after stays null:
		// failing call 2 leaves the cache path but neither query.
		EXPECT_EQ(instance.state().cache_path != nullptr, c.cache_path);
		EXPECT_EQ(instance.state().select_query != nullptr, c.select_query);
		EXPECT_EQ(instance.state().count_query != nullptr, c.count_query);
		if (c.cache_path) {
			EXPECT_EQ(instance.state().root_type, BLOBMSG_TYPE_ARRAY);
		}
		EXPECT_EQ(instance.deinit(),
			  0); /* the sanitizer build reports what it would leak */
	}
}

} // namespace

int main(int argc, char **argv)
{
	/* before SQLite starts: afterwards the allocator cannot be changed */
	sqlite3_config(SQLITE_CONFIG_GETMALLOC, &default_methods);
	// Only malloc and realloc are replaced. The blocks still come from the default allocator, so
	// its free and size methods keep fitting them.
	sqlite3_mem_methods failing = default_methods;
	failing.xMalloc = failing_malloc;
	failing.xRealloc = failing_realloc;
	if (sqlite3_config(SQLITE_CONFIG_MALLOC, &failing) != SQLITE_OK) {
		fprintf(stderr, "cannot install the failing allocator\n");
		return 1;
	}
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
