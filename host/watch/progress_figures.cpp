// The figures of the progress line and the metrics that need no database:
// the tally of rows waiting and the recent rate.
#include <algorithm>

#include "host/watch/monitor.h"

namespace ds_host {

int64_t waiting_tally::take(const backlog &read, bool full, int64_t rows_delivered)
{
	if (read.count < 0) {
		counted = -1;
		return -1;
	}
	if (full) {
		counted = read.count;
		counted_rows = rows_delivered;
	} else {
		counted += read.count;
	}
	counted_up_to = std::max(read.highest_id, counted_up_to);
	return std::max<int64_t>(0, counted - (rows_delivered - counted_rows));
}

void recent_rate::sample(steady::time_point now, int64_t rows)
{
	samples_.emplace_back(now, rows);
	while (samples_.size() > 2 && now - samples_[1].first >= window_)
		samples_.pop_front();
}

double recent_rate::per_second(steady::time_point now, int64_t rows) const
{
	if (samples_.empty())
		return 0;
	double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
	return seconds > 0 ? static_cast<double>(rows - samples_.front().second) / seconds : 0;
}

} // namespace ds_host
