// How the host paces its work: the pause before a retry, and the rate
// an instance's rows may go at.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// --max-rate: a token bucket of rows in front of an instance's deliveries,
// filled at the rate and holding one batch's worth (the rows of the batch
// in hand): a batch goes once the bucket holds its rows, and empties it.
// The first batch, and the first after a pause long enough, go at once;
// after that each waits for its own rows, so that over any span the rows
// sent are at most the rate times the span plus one batch, and an idle
// instance gains no burst.
class row_rate {
public:
	using clock = std::chrono::steady_clock;

	explicit row_rate(long rows_per_second = 0) : rate_(std::max(rows_per_second, 0L)) {}

	bool limited() const { return rate_ > 0; }
	long rows_per_second() const { return rate_; }

	// The earliest time a batch of rows may go: now, or once the bucket,
	// empty since the last batch, holds them.
	clock::time_point ready_at(size_t rows, clock::time_point now) const
	{
		if (!limited() || !emptied_)
			return now;
		return std::max(now, emptied_at_ + fill_time(rows));
	}
	// A batch goes at now: the bucket is empty from then.
	void take(clock::time_point now)
	{
		emptied_ = limited();
		emptied_at_ = now;
	}

private:
	/* how long the bucket takes to gain rows, rounded up */
	clock::duration fill_time(size_t rows) const
	{
		uint64_t ns = (static_cast<uint64_t>(rows) * 1000000000u +
			       static_cast<uint64_t>(rate_) - 1) /
			      static_cast<uint64_t>(rate_);
		return std::chrono::duration_cast<clock::duration>(
			std::chrono::nanoseconds(static_cast<int64_t>(ns)));
	}

	long rate_;
	bool emptied_ = false; /* full from the start: the first batch goes at once */
	clock::time_point emptied_at_{};
};

// What the host's instances share in their pacing: whether the host
// drains, and the jitter of their retries.
struct host_pacing {
	bool drain = false;
	/* the configuration file names no instance: the host waits for a reload */
	bool none_configured = false;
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
