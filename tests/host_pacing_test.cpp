/* The pause before a retry: the interval, doubling up to the longest back-off, with jitter. */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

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
