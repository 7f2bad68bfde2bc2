// How the host paces its work: the pause before a retry.
#pragma once

#include <unistd.h>

#include <chrono>
#include <random>

namespace ds_host {

// How the host paces and ends its work.
struct pacing {
	std::chrono::milliseconds interval;
	std::chrono::milliseconds max_backoff;
	long max_failures; /* with --drain */
	bool drain;
	std::mt19937 random{static_cast<unsigned>(getpid())};

	/* Before retry k (1 for the first): --interval, then doubling up to
	 * --max-backoff, less up to a quarter of it at random so that several
	 * hosts do not retry in step. */
	std::chrono::milliseconds backoff(long failures)
	{
		long long delay = interval.count();
		for (long k = 1; k < failures && delay < max_backoff.count(); k++)
			delay *= 2;
		delay = std::min<long long>(delay, max_backoff.count());
		if (failures > 1 && delay >= 4)
			delay -= std::uniform_int_distribution<long long>(0, delay / 4)(random);
		return std::chrono::milliseconds(delay);
	}
};

} // namespace ds_host
