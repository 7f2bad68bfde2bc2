// What an operator watches while ds-host runs: a status line per instance
// on a terminal, and a metrics file in the Prometheus text format.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "host/common/instance_counters.h"
#include "host/config/host_config.h"
#include "host/watch/instance_status.h"

namespace ds_host {

using steady = std::chrono::steady_clock;

// The rows waiting, without counting the whole backlog at every refresh:
// the last full count, less the rows delivered since, plus the new rows
// counted since.
struct waiting_tally {
	int64_t counted = -1;     /* waiting at the full count, with the new rows added; -1: none */
	int64_t counted_rows = 0; /* rows delivered at the full count */
	int64_t counted_up_to = 0; /* the highest row ID already counted */

	// The rows after which a refresh counts: every one after the last
	// confirmed at a full count, else only those not counted yet.
	int64_t count_after(bool full, int64_t confirmed) const
	{
		return full ? confirmed : counted_up_to;
	}
	// Takes what a refresh read, after rows_delivered rows in all; the rows
	// waiting, or -1 when they could not be counted (the next is full).
	int64_t take(const backlog &read, bool full, int64_t rows_delivered);
};

// Rows per second over the last window: the rows at samples of that span,
// and at the one before it.
class recent_rate {
public:
	explicit recent_rate(std::chrono::seconds window) : window_(window) {}
	void sample(steady::time_point now, int64_t rows);
	// 0 until two samples lie apart.
	double per_second(steady::time_point now, int64_t rows) const;

private:
	std::chrono::seconds window_;
	std::deque<std::pair<steady::time_point, int64_t>> samples_;
};

struct watched_instance {
	const instance_config *config;
	const instance_counters *counters;
	// refreshed by the monitor
	int64_t waiting = -1;
	int64_t oldest_time = 0;
	int64_t last_confirmed = -1;
	steady::time_point next_refresh{};
	int64_t waiting_before = -1; /* at the refresh before, for the ETA */
	int64_t rows_at_refresh = 0; /* the instance's rows delivered at the last refresh */
	steady::time_point next_full_count{};
	waiting_tally tally;
	/* rows per second of the last seconds, sampled at each draw */
	recent_rate rate{std::chrono::seconds(10)};
};

class monitor {
public:
	monitor(const ds_plugin &plugin, const plugin_functions &functions,
		const std::string &directory, bool progress, const std::string &metrics_file,
		long metrics_interval_s);
	monitor(const monitor &) = delete;
	monitor &operator=(const monitor &) = delete;

	void watch(const instance_config *config, const instance_counters *counters);
	// Forgets an instance, before it goes (a reload).
	void unwatch(const instance_config *config);
	// The metrics file's mode from then on (-1: as the umask makes it).
	void metrics_mode(int mode) { metrics_mode_ = mode; }
	// Redraws the progress lines and writes the metrics file when they are due.
	void tick();
	// When tick has something to do next: never without progress lines or
	// a metrics file.
	steady::time_point next_due() const;
	// Clears the progress lines before any other output; they come back at the next tick.
	void clear();
	// The last metrics, and no progress line left behind.
	void finish();

	bool progress() const { return progress_; }

private:
	void refresh(watched_instance &w, steady::time_point now);
	std::string line(const watched_instance &w, steady::time_point now) const;
	void draw(steady::time_point now);
	void write_metrics();
	std::string replace_metrics_file(const std::string &text) const;

	const ds_plugin &plugin_;
	plugin_functions functions_;
	std::string cache_directory_;
	bool progress_;
	bool plain_;                   /* no cursor movements: lines as a log would have them */
	bool metrics_failing_ = false; /* the last write of the metrics file failed */
	std::string metrics_file_;
	int metrics_mode_ = -1;
	std::chrono::seconds metrics_interval_;
	std::vector<watched_instance> watched_;
	steady::time_point start_ = steady::now();
	double start_unix_ =
		std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
			.count();
	steady::time_point next_draw_{};
	steady::time_point next_metrics_{};
	size_t lines_shown_ = 0;
};

// Whether standard error is a terminal: --progress auto draws only there.
bool standard_error_is_terminal();

// A label value of the text exposition format.
std::string metrics_label(const std::string &value);

} // namespace ds_host
