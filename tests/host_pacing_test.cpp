/* The pause before a retry: --interval, doubling up to --max-backoff, with jitter. */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "host/driver/pacing.h"

namespace {

using namespace ds_host;
using std::chrono::milliseconds;

/* Before retry k: --interval, then doubling up to --max-backoff; from the
 * second on, less up to a quarter at random. */
TEST(Pacing, BackoffDoublesUpToItsCapLessAQuarterAtMost)
{
	struct {
		long interval, max_backoff, failures, undithered;
	} cases[] = {
		{100, 60000, 1, 100},    {100, 60000, 2, 200},    {100, 60000, 5, 1600},
		{100, 60000, 10, 51200}, {100, 60000, 11, 60000}, {100, 60000, 1000, 60000},
		{100, 100, 3, 100},      {3, 60000, 2, 6},        {1, 60000, 2, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("interval " + std::to_string(c.interval) + ", failures " +
			     std::to_string(c.failures));
		pacing pace{milliseconds(c.interval), milliseconds(c.max_backoff), 5, false};
		std::set<long> seen;
		for (int i = 0; i < 200; i++) {
			long pause = static_cast<long>(pace.backoff(c.failures).count());
			seen.insert(pause);
			EXPECT_LE(pause, c.undithered);
			EXPECT_GE(pause, c.undithered - c.undithered / 4);
		}
		/* the first retry is --interval exactly; later ones are spread when
		 * a quarter of them is a millisecond or more */
		if (c.failures == 1 || c.undithered < 4)
			EXPECT_EQ(seen, std::set<long>{c.undithered});
		else
			EXPECT_GT(seen.size(), 1u) << "no jitter";
	}
}

} // namespace
