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
		return backoff(failures, interval, max_backoff);
	}
	std::chrono::milliseconds backoff(long failures, std::chrono::milliseconds first,
					  std::chrono::milliseconds most)
	{
		long long delay = first.count();
		for (long k = 1; k < failures && delay < most.count(); k++)
			delay *= 2;
		delay = std::min<long long>(delay, most.count());
		if (failures > 1 && delay >= 4)
			delay -= std::uniform_int_distribution<long long>(0, delay / 4)(random);
		return std::chrono::milliseconds(delay);
	}
};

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
// filled at the rate and holding one second of it, so that an instance
// idle for a while sends at most that much at once. A batch goes once the
// bucket holds its rows, and takes them; one larger than the bucket goes
// once the bucket is full and leaves it owing the rest, which the next
// batch waits for. Over any span the rows sent are at most the rate times
// the span, plus a full bucket or one batch, whichever is larger.
// Kept as the time the bucket is full again, in whole nanoseconds.
class row_rate {
public:
	using clock = std::chrono::steady_clock;

	explicit row_rate(long rows_per_second = 0) : rate_(std::max(rows_per_second, 0L)) {}

	bool limited() const { return rate_ > 0; }
	long rows_per_second() const { return rate_; }

	// The earliest time a batch of rows may go: now, or when the bucket
	// holds them (a full bucket for a batch larger than it).
	clock::time_point ready_at(size_t rows, clock::time_point now) const
	{
		if (!limited() || full_at_ <= now)
			return now;
		size_t bucket = static_cast<size_t>(rate_);
		/* the bucket holds `wanted` once it lacks no more than bucket - wanted */
		size_t wanted = std::min(rows, bucket);
		return std::max(now, full_at_ - cost(bucket - wanted));
	}
	// A batch of rows goes at now: they are taken from the bucket.
	void take(size_t rows, clock::time_point now)
	{
		if (limited())
			full_at_ = std::max(full_at_, now) + cost(rows);
	}

private:
	/* how long the bucket takes to gain rows, rounded up */
	clock::duration cost(size_t rows) const
	{
		using std::chrono::nanoseconds;
		uint64_t ns = (static_cast<uint64_t>(rows) * 1000000000u +
			       static_cast<uint64_t>(rate_) - 1) /
			      static_cast<uint64_t>(rate_);
		return std::chrono::duration_cast<clock::duration>(
			nanoseconds(static_cast<int64_t>(ns)));
	}

	long rate_;
	clock::time_point full_at_{}; /* full from the start: the first batch goes at once */
};

} // namespace ds_host
