// How the host paces its work: the pause before a retry.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace ds_host {

// An instance's own pacing, from its settings: no pause shorter than 10 ms,
// whatever --interval and --max-backoff say.
struct instance_pacing {
	std::chrono::milliseconds interval{1000};
	std::chrono::milliseconds max_backoff{60000};
	long max_failures = 5;
	/* after a change of its database, how long more changes are gathered
	 * into the run */
	std::chrono::milliseconds linger{0};

	static instance_pacing of(long interval_ms, long max_backoff_ms, long max_failures,
				  long linger_ms = 0)
	{
		const long floor_ms = 10;
		return {std::chrono::milliseconds(std::max(interval_ms, floor_ms)),
			std::chrono::milliseconds(
				std::max({max_backoff_ms, interval_ms, floor_ms})),
			max_failures, std::chrono::milliseconds(std::max(linger_ms, 0L))};
	}
};

// What the host's instances share in their pacing: whether the host
// drains, and the jitter of their retries.
struct host_pacing {
	bool drain = false;
	std::mt19937 random{static_cast<unsigned>(getpid())};

	/* Before retry k (1 for the first): the instance's interval, then
	 * doubling up to its longest back-off, less up to a quarter of it at
	 * random so that several hosts do not retry in step. */
	std::chrono::milliseconds backoff(long failures, const instance_pacing &own)
	{
		long long delay = own.interval.count();
		long long most = own.max_backoff.count();
		for (long k = 1; k < failures && delay < most; k++)
			delay *= 2;
		delay = std::min<long long>(delay, most);
		if (failures > 1 && delay >= 4)
			delay -= std::uniform_int_distribution<long long>(0, delay / 4)(random);
		return std::chrono::milliseconds(delay);
	}
};

} // namespace ds_host
