#include "host/watch/monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/common/instance_files.h"
#include "platform/norv_logger.h"
#include "util/owned.h"

namespace ds_host {

namespace {

constexpr std::chrono::milliseconds draw_interval(250); /* at most 4 redraws a second */
/* a terminal that cannot move the cursor gets its lines as a log would */
constexpr std::chrono::seconds plain_draw_interval(10);

/* Whether the terminal takes cursor movements: TERM names one, not "dumb". */
bool terminal_moves_cursor()
{
	const char *term = std::getenv("TERM");
	return term && *term && std::strcmp(term, "dumb") != 0;
}
constexpr std::chrono::seconds count_interval(1);       /* rows waiting at most once a second */
constexpr std::chrono::seconds full_count_interval(10); /* the whole backlog counted again */

std::string thousands(double value)
{
	char digits[32];
	std::snprintf(digits, sizeof(digits), "%.0f", value);
	std::string text = digits, out;
	size_t start = text[0] == '-' ? 1 : 0;
	for (size_t i = 0; i < text.size(); i++) {
		if (i > start && (text.size() - i) % 3 == 0)
			out += ',';
		out += text[i];
	}
	return out;
}

std::string duration(double seconds)
{
	long s = static_cast<long>(seconds + 0.5);
	if (s < 120)
		return std::to_string(s) + " s";
	if (s < 7200)
		return std::to_string(s / 60) + " min";
	return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

} // namespace

bool standard_error_is_terminal() { return isatty(2) == 1; }

std::string metrics_label(const std::string &value)
{
	std::string out;
	for (char c : value) {
		if (c == '\\' || c == '"')
			out += '\\', out += c;
		else if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out;
}

monitor::monitor(const ds_plugin &plugin, const plugin_functions &functions,
		 const std::string &directory, bool progress, const std::string &metrics_file,
		 long metrics_interval_s)
	: plugin_(plugin), functions_(functions), cache_directory_(directory), progress_(progress),
	  plain_(!terminal_moves_cursor()), metrics_file_(metrics_file),
	  metrics_interval_(std::chrono::seconds(metrics_interval_s))
{
}

void monitor::watch(const instance_config *config, const instance_counters *counters)
{
	watched_instance w{};
	w.config = config;
	w.counters = counters;
	watched_.push_back(w);
}

void monitor::unwatch(const instance_config *config)
{
	clear();
	watched_.erase(
		std::remove_if(watched_.begin(), watched_.end(),
			       [config](const watched_instance &w) { return w.config == config; }),
		watched_.end());
}

/*
 * Rows waiting, without counting the whole backlog at every refresh: a full
 * count now and then (every few seconds; a replaced database or rows
 * removed show there), and in between only the rows added since, less
 * those delivered. Each refresh costs what is new, not what waits.
 */
void monitor::refresh(watched_instance &w, steady::time_point now)
{
	if (now < w.next_refresh)
		return;
	w.next_refresh = now + count_interval;
	std::string cache = cache_path(cache_directory_, plugin_.name, w.config->name());
	uint64_t db_id = 0, last = 0;
	if (functions_.read_id_cache && access(cache.c_str(), R_OK) == 0 &&
	    functions_.read_id_cache(cache.c_str(), &db_id, &last) == 0)
		w.last_confirmed = static_cast<int64_t>(last);
	int64_t confirmed = w.last_confirmed < 0 ? 0 : w.last_confirmed;
	int64_t rows = static_cast<int64_t>(w.counters->rows);
	w.waiting_before = w.waiting;
	bool full = w.tally.counted < 0 || now >= w.next_full_count;
	backlog b = read_backlog(functions_, find_backlog_reader(plugin_.name), *w.config,
				 w.tally.count_after(full, confirmed), confirmed);
	w.waiting = w.tally.take(b, full, rows);
	w.rows_at_refresh = rows;
	if (w.waiting < 0)
		return;
	if (full)
		w.next_full_count = now + full_count_interval;
	w.oldest_time = b.oldest_time;
}

namespace {

/* The rows waiting at the last refresh, less those delivered since: shown
 * beside the rows delivered now, their sum never exceeds what there is. */
int64_t waiting_now(const watched_instance &w)
{
	if (w.waiting < 0)
		return w.waiting;
	int64_t since = static_cast<int64_t>(w.counters->rows) - w.rows_at_refresh;
	return std::max<int64_t>(0, w.waiting - since);
}

} // namespace

std::string monitor::line(const watched_instance &w, steady::time_point now) const
{
	const instance_counters &c = *w.counters;
	/* the rate of the last seconds: one since the start would hide a change */
	double rate = w.rate.per_second(now, static_cast<int64_t>(c.rows));
	std::string text = one_line(w.config->name()) + ": " +
			   thousands(static_cast<double>(c.rows)) + " rows delivered, " +
			   thousands(rate) + " rows/s";
	int64_t waiting = waiting_now(w);
	if (waiting >= 0)
		text += ", " + thousands(static_cast<double>(waiting)) + " waiting";
	if (waiting > 0 && rate > 0 && w.waiting_before > w.waiting)
		text += ", ETA " + duration(static_cast<double>(waiting) / rate);
	if (c.held_by_rate)
		text += ", held by its rate";
	if (c.stopped)
		text += ", stopped";
	if (c.consecutive_failures > 0)
		text += ", " + std::to_string(c.consecutive_failures) +
			" failures in a row: " + one_line(c.last_error);
	return text;
}

void monitor::clear()
{
	if (!lines_shown_ || plain_)
		return;
	/* up to the first line, and everything from there */
	std::fprintf(stderr, "\r\x1b[%zuA\x1b[J", lines_shown_);
	std::fflush(stderr);
	lines_shown_ = 0;
}

void monitor::draw(steady::time_point now)
{
	std::string frame;
	if (lines_shown_ && !plain_)
		frame += "\r\x1b[" + std::to_string(lines_shown_) + "A";
	for (watched_instance &w : watched_) {
		w.rate.sample(now, static_cast<int64_t>(w.counters->rows));
		std::string text = line(w, now);
		if (text.size() > 200)
			text = text.substr(0, 197) + "...";
		frame += (plain_ ? "" : "\x1b[2K") + text + "\n";
	}
	std::fputs(frame.c_str(), stderr);
	std::fflush(stderr);
	lines_shown_ = watched_.size();
}

namespace {

// A count of the instance's counters as a sample.
template <auto count>
double counted(const watched_instance &w, double)
{
	return static_cast<double>(w.counters->*count);
}

// The metrics of each instance, in the order of the file.
struct metric {
	const char *name, *type, *help;
	double (*value)(const watched_instance &, double start_s); /* start: Unix time */
};
const metric metrics[] = {
	{"ds_host_rows_delivered_total", "counter", "Rows delivered and confirmed to the plug-in.",
	 counted<&instance_counters::rows>},
	{"ds_host_batches_total", "counter", "Batches delivered.",
	 counted<&instance_counters::batches>},
	{"ds_host_batches_set_aside_total", "counter",
	 "Batches the peer refused for good, set aside in the dead-letter file and committed.",
	 counted<&instance_counters::set_aside>},
	{"ds_host_deliveries_failed_total", "counter", "Deliveries that failed.",
	 counted<&instance_counters::failed>},
	{"ds_host_progress_not_saved_total", "counter",
	 "Delivered batches whose progress the ID cache file did not take (a restart "
	 "delivers them again).",
	 counted<&instance_counters::progress_not_saved>},
	{"ds_host_last_confirmed_row_id", "gauge",
	 "The last row ID confirmed in the instance's ID cache file (-1: none).",
	 [](const watched_instance &w, double) { return static_cast<double>(w.last_confirmed); }},
	{"ds_host_rows_waiting", "gauge",
	 "Rows matching the instance's filter after the last confirmed ID (-1: cannot be "
	 "counted).",
	 [](const watched_instance &w, double) { return static_cast<double>(waiting_now(w)); }},
	/* times, not ages: a file a stopped host left behind does not look fresh */
	{"ds_host_oldest_waiting_row_timestamp_seconds", "gauge",
	 "The time stamp of the oldest waiting row, in Unix time (0 when none waits).",
	 [](const watched_instance &w, double) {
		 return w.waiting > 0 ? static_cast<double>(w.oldest_time) : 0.0;
	 }},
	{"ds_host_last_delivery_timestamp_seconds", "gauge",
	 "When the instance's last successful delivery was, in Unix time (0 when none).",
	 [](const watched_instance &w, double) {
		 return w.counters->delivered ? w.counters->last_delivery_unix : 0.0;
	 }},
	{"ds_host_start_timestamp_seconds", "gauge", "When the host started, in Unix time.",
	 [](const watched_instance &, double start_s) { return start_s; }},
	{"ds_host_last_failure_timestamp_seconds", "gauge",
	 "When the instance's current run of failed deliveries began, in Unix time (0 when "
	 "its last delivery succeeded).",
	 counted<&instance_counters::failing_since>},
	{"ds_host_instance_stopped", "gauge",
	 "1 when the instance is stopped by an error (could not start, or too many "
	 "failures).",
	 [](const watched_instance &w, double) {
		 return w.counters->stopped || !w.counters->started ? 1.0 : 0.0;
	 }},
};
// The metrics file's text: each metric's family and its instances' samples.
std::string metrics_text(const std::vector<watched_instance> &watched, const char *plugin,
			 double start_unix)
{
	std::string text;
	auto family = [&text](const char *name, const char *type, const char *help) {
		text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " +
			type + "\n";
	};
	/* not "instance": Prometheus gives each target that label itself */
	auto labels = [plugin](const watched_instance &w) {
		return "{ds_instance=\"" + metrics_label(w.config->name()) + "\",plugin=\"" +
		       metrics_label(plugin) + "\"";
	};
	for (const metric &m : metrics) {
		family(m.name, m.type, m.help);
		for (const watched_instance &w : watched) {
			double value = m.value(w, start_unix);
			char number[64];
			if (value != value)
				std::snprintf(number, sizeof(number), "NaN");
			else
				std::snprintf(number, sizeof(number), "%.17g", value);
			text += std::string(m.name) + labels(w) + "} " + number + "\n";
		}
	}
	/* which target each instance sends to: of several, the one in use */
	family("ds_host_target_info", "gauge",
	       "1 for the target the instance's next batch goes to (its URL without credentials).");
	for (const watched_instance &w : watched)
		text += "ds_host_target_info" + labels(w) + ",target=\"" +
			metrics_label(w.counters->target) + "\"} 1\n";
	return text;
}

} // namespace

void monitor::write_metrics()
{
	std::string text = metrics_text(watched_, plugin_.name, start_unix_);
	/* written beside and renamed over: a reader sees the old file or the new one */
	std::string failure = replace_metrics_file(text);
	/* once per run of failures: the next success says it is written again */
	if (!failure.empty() && !metrics_failing_)
		_log(NORV_LOG_ERROR, "ds-host: the metrics file '%s' cannot be written: %s\n",
		     metrics_file_.c_str(), failure.c_str());
	else if (failure.empty() && metrics_failing_)
		_log(NORV_LOG_NOTICE, "ds-host: the metrics file '%s' is written again\n",
		     metrics_file_.c_str());
	metrics_failing_ = !failure.empty();
}

/* Writes the text beside the metrics file and renames it over: a reader
 * sees the old file or the new one. Why not, or empty. */
std::string monitor::replace_metrics_file(const std::string &text) const
{
	struct stat st; /* what came to the path since the start is no file of ours */
	if (lstat(metrics_file_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
		return "it is no longer a regular file";
	std::string temporary = metrics_file_ + ".tmp." + std::to_string(getpid());
	owned_file file(std::fopen(temporary.c_str(), "w"));
	if (!file)
		return "cannot create '" + temporary + "': " + std::strerror(errno);
	/* the mode given, whatever the umask: a reader of another user's */
	if (metrics_mode_ >= 0 &&
	    fchmod(fileno(file.get()), static_cast<mode_t>(metrics_mode_)) != 0) {
		std::string why =
			"cannot set the mode of '" + temporary + "': " + std::strerror(errno);
		std::remove(temporary.c_str());
		return why;
	}
	bool ok = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
	ok = std::fclose(file.release()) == 0 && ok; /* a close that fails lost the text */
	if (!ok) {
		std::string why = "cannot write '" + temporary + "': " + std::strerror(errno);
		std::remove(temporary.c_str());
		return why;
	}
	if (std::rename(temporary.c_str(), metrics_file_.c_str()) != 0) {
		std::string why = "cannot rename it over: " + std::string(std::strerror(errno));
		std::remove(temporary.c_str());
		return why;
	}
	return {};
}

void monitor::tick()
{
	steady::time_point now = steady::now();
	bool draw_due = progress_ && now >= next_draw_;
	bool metrics_due = !metrics_file_.empty() && now >= next_metrics_;
	if (!draw_due && !metrics_due)
		return;
	for (watched_instance &w : watched_)
		if (w.counters->started)
			refresh(w, now);
	if (draw_due) {
		draw(now);
		next_draw_ = now + (plain_ ? plain_draw_interval : draw_interval);
	}
	if (metrics_due) {
		write_metrics();
		next_metrics_ = now + metrics_interval_;
	}
}

steady::time_point monitor::next_due() const
{
	steady::time_point due = steady::time_point::max();
	if (progress_)
		due = std::min(due, next_draw_);
	if (!metrics_file_.empty())
		due = std::min(due, next_metrics_);
	return due;
}

void monitor::finish()
{
	clear();
	if (!metrics_file_.empty()) {
		steady::time_point now = steady::now();
		for (watched_instance &w : watched_) {
			w.next_refresh = {};
			w.next_full_count = {};
			if (w.counters->started)
				refresh(w, now);
		}
		write_metrics();
	}
}

} // namespace ds_host
