/* The pause before a retry: the interval, doubling up to the longest back-off, with jitter. */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <vector>

#include "host/driver/pacing.h"

namespace {

using namespace ds_host;
using std::chrono::milliseconds;

/* Before retry k: the instance's interval, then doubling up to its longest
 * back-off; from the second on, less up to a quarter at random. No pause is
 * shorter than 10 ms, whatever the settings say. */
TEST(Pacing, BackoffDoublesUpToItsCapLessAQuarterAtMost)
{
	struct {
		long interval, max_backoff, failures, undithered;
	} cases
		[] =
			{
				{100, 60000, 1, 100},
				{100, 60000, 2, 200},
				{100, 60000, 5, 1600},
				{100, 60000, 10, 51200},
				{100, 60000, 11, 60000},
				{100, 60000, 1000, 60000},
				{100, 100, 3, 100},
				{100, 50, 3, 100}, /* the cap is never below the interval */
				{3, 60000, 1, 10},
				{3, 60000, 2, 20},
				{1, 5, 4, 10},
			};
	host_pacing pace;
	for (const auto &c : cases) {
		SCOPED_TRACE("interval " + std::to_string(c.interval) + ", max back-off " +
			     std::to_string(c.max_backoff) + ", failures " +
			     std::to_string(c.failures));
		instance_pacing own = instance_pacing::of(c.interval, c.max_backoff, 5);
		std::set<long> seen;
		for (int i = 0; i < 200; i++) {
			long pause = static_cast<long>(pace.backoff(c.failures, own).count());
			seen.insert(pause);
			EXPECT_LE(pause, c.undithered);
			EXPECT_GE(pause, c.undithered - c.undithered / 4);
		}
		/* the first retry is the interval exactly; later ones are spread */
		if (c.failures == 1)
			EXPECT_EQ(seen, std::set<long>{c.undithered});
		else
			EXPECT_GT(seen.size(), 1u) << "no jitter";
	}
}

} // namespace

namespace {

using ds_host::row_rate;
using clock_point = row_rate::clock::time_point;

clock_point at_ms(long ms) { return clock_point(std::chrono::seconds(1000) + milliseconds(ms)); }

long ms_of(clock_point t)
{
	return static_cast<long>(std::chrono::duration_cast<milliseconds>(t - at_ms(0)).count());
}

/* Batches offered in turn, each going when the bucket lets it (on a fake
 * clock): when each goes. */
TEST(RowRate, BatchesGoWhenTheBucketHoldsTheirRows)
{
	struct batch {
		long offered_ms;
		size_t rows;
		long goes_ms;
	};
	struct {
		const char *what;
		long rate;
		std::vector<batch> batches;
	} cases[] = {
		{"off: everything at once", 0, {{0, 1000, 0}, {0, 1000, 0}, {5, 1, 5}}},
		{"the first batch at once, then each waits for its own rows",
		 100,
		 {{0, 50, 0}, {0, 50, 500}, {0, 100, 1500}, {1500, 10, 1600}}},
		{"after a long pause one batch goes at once, and only one",
		 100,
		 {{0, 100, 0}, {10000, 100, 10000}, {10000, 100, 11000}}},
		{"a batch offered late waits only for the rows still missing",
		 1000,
		 {{0, 1000, 0}, {250, 500, 500}, {900, 250, 900}, {900, 250, 1150}}},
		{"a batch larger than a second's worth",
		 100,
		 {{0, 250, 0}, {0, 250, 2500}, {2500, 1, 2510}}},
		{"one row a second", 1, {{0, 1, 0}, {0, 1, 1000}, {0, 5, 6000}, {6000, 1, 7000}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		row_rate rate(c.rate);
		EXPECT_EQ(rate.limited(), c.rate > 0);
		for (const batch &b : c.batches) {
			clock_point goes = rate.ready_at(b.rows, at_ms(b.offered_ms));
			EXPECT_EQ(ms_of(goes), b.goes_ms)
				<< b.rows << " rows offered at " << b.offered_ms;
			/* asked again at that time, it goes then */
			EXPECT_EQ(rate.ready_at(b.rows, goes), goes);
			rate.take(goes);
		}
	}
}

/* Whatever the batches and the pauses between them, the rows sent after
 * any batch up to any later one are at most the rate times the time
 * between them: over any span, the rate plus one batch. */
TEST(RowRate, TheRateHoldsOverAnySpan)
{
	std::mt19937 random(7);
	for (long per_second : {1L, 37L, 500L, 20000L}) {
		SCOPED_TRACE("rate " + std::to_string(per_second));
		row_rate rate(per_second);
		clock_point now = at_ms(0);
		std::vector<std::pair<clock_point, size_t>>
			sent; /* when, and the rows up to then */
		size_t total = 0;
		for (int i = 0; i < 1000; i++) {
			size_t rows = std::uniform_int_distribution<size_t>(
				1, 3 * static_cast<size_t>(per_second))(random);
			if (std::uniform_int_distribution<int>(0, 3)(random) == 0)
				now += milliseconds(
					std::uniform_int_distribution<long>(0, 2000)(random));
			clock_point goes = rate.ready_at(rows, now);
			ASSERT_GE(goes, now);
			now = goes;
			rate.take(now);
			total += rows;
			for (const auto &[then, rows_then] : sent) {
				double span = std::chrono::duration<double>(now - then).count();
				ASSERT_LE(static_cast<double>(total - rows_then),
					  static_cast<double>(per_second) * span + 1e-6)
					<< "from " << ms_of(then) << " ms to " << ms_of(now)
					<< " ms";
			}
			sent.emplace_back(now, total);
		}
	}
}

} // namespace
