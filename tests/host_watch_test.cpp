/* What the monitor computes: the tally of rows waiting between full counts,
 * and the rows per second of the last seconds. */
#include <gtest/gtest.h>

#include <chrono>

#include "host/watch/monitor.h"

namespace {

using namespace ds_host;
using std::chrono::milliseconds;

/* Rows waiting between full counts: the full count, less the rows
 * delivered since, plus the rows counted since; never below 0. */
TEST(WaitingTally, FullCountsAndTheRowsSince)
{
	struct step {
		bool full;
		int64_t count, highest; /* what the refresh read; count -1: it failed */
		int64_t delivered;      /* rows delivered by then */
		int64_t after;          /* the rows it counts after (confirmed: 1000) */
		int64_t waiting;
	};
	const step steps[] = {
		{true, 500, 1500, 0, 1000, 500},   /* the backlog */
		{false, 20, 1520, 200, 1500, 320}, /* 20 new, 200 delivered */
		{false, 0, 1520, 400, 1520, 120},
		{false, 5, 1525, 700, 1520, 0}, /* more delivered than counted: 0 */
		{true, 80, 1525, 700, 1000, 80},
		{false, -1, 0, 700, 1525, -1}, /* a failed read: the next count is full */
	};
	waiting_tally tally;
	for (const step &s : steps) {
		SCOPED_TRACE(std::to_string(s.count) + " read after " + std::to_string(s.after));
		EXPECT_EQ(tally.count_after(s.full, 1000), s.after);
		backlog read;
		read.count = s.count;
		read.highest_id = s.highest;
		EXPECT_EQ(tally.take(read, s.full, s.delivered), s.waiting);
	}
	EXPECT_LT(tally.counted, 0);
}

/* The progress line's rows per second are those of the last 10 s: a fast
 * start no longer hides a slow present. */
TEST(RecentRate, RowsPerSecondOfTheLastSeconds)
{
	recent_rate rate(std::chrono::seconds(10));
	steady::time_point start{};
	auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
	EXPECT_EQ(rate.per_second(at(0), 0), 0);
	struct {
		int second;
		int64_t rows;
		double per_second; /* after the sample */
	} steps[] = {
		{0, 0, 0},       {5, 10000, 2000}, {10, 10000, 1000}, {15, 10050, 5},
		{20, 10100, 10}, {40, 10100, 0}, /* samples far apart: from the one before */
		{45, 10600, 20},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.second);
		rate.sample(at(s.second), s.rows);
		EXPECT_DOUBLE_EQ(rate.per_second(at(s.second), s.rows), s.per_second);
	}
}

} // namespace
