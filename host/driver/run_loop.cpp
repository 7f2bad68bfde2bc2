#include "host/driver/run_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/common/host_log.h"
#include "host/common/instance_files.h"
#include "host/common/owned_fd.h"
#include "host/common/signals.h"
#include "host/driver/plugin_host.h"
#include "host/outputs/dead_letter.h"
#include "host/watch/backlog_reader.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

/* Waits until `until`, or less: a signal ends the wait at once, a change of
 * a watched database file makes its instance due, and whatever is due
 * meanwhile is done (the progress line, the metrics, an output's
 * keepalive) or read (an output's connection). Nothing wakes the host but
 * these: an idle host sleeps. */
void wait_for_events(clock_type::time_point until, monitor &watch,
		     std::vector<std::unique_ptr<instance>> &instances, database_watch &files)
{
	for (;;) {
		if (stop_requested || reload_requested)
			return;
		watch.tick();
		clock_type::time_point now = clock_type::now();
		clock_type::time_point due = std::min(until, watch.next_due());
		std::vector<struct pollfd> fds = {{wake_fd(), POLLIN, 0}, {files.fd(), POLLIN, 0}};
		struct waiting {
			output *out;
			size_t first, count;
			clock_type::time_point due;
		};
		std::vector<waiting> outputs;
		for (auto &in : instances) {
			if (!in->out)
				continue;
			size_t first = fds.size();
			clock_type::time_point out_due = clock_type::time_point::max();
			in->out->add_waits({&fds, &out_due});
			if (now >= out_due)
				in->out->advance(fds.data() + first, fds.size() - first);
			due = std::min(due, out_due);
			outputs.push_back({in->out.get(), first, fds.size() - first, out_due});
		}
		if (now >= until)
			return;
		auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
		int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 86400000));
		if (poll(fds.data(), fds.size(), timeout) <= 0)
			continue;
		if (fds[0].revents)
			drain_wakes();
		if (fds[1].revents && files.take_changes(instances))
			return; /* an instance is due now */
		for (const waiting &w : outputs)
			if (std::any_of(fds.begin() + static_cast<long>(w.first),
					fds.begin() + static_cast<long>(w.first + w.count),
					[](const pollfd &p) { return p.revents != 0; }))
				w.out->advance(fds.data() + w.first, w.count);
	}
}

// The last sent ID the instance's ID cache file holds, read by the
// plug-in's reader, or INT64_MIN when it cannot be read; the database ID
// beside it into *database_id.
int64_t saved_last_id(const ds_plugin &plugin, const std::string &cache,
		      uint64_t *database_id = nullptr)
{
	static const plugin_functions functions = find_plugin_functions();
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	int64_t id = INT64_MIN;
	uint64_t database = 0;
	if (!reader || !reader->saved_last_id(functions, cache, &id, &database))
		return INT64_MIN;
	if (database_id)
		*database_id = database;
	return id;
}

uint64_t fnv1a(const std::string &text)
{
	uint64_t hash = 14695981039346656037ULL;
	for (unsigned char c : text)
		hash = (hash ^ c) * 1099511628211ULL;
	return hash;
}

// A key no other batch has had or will have, for a batch whose start the
// host cannot be sure of.
std::string unrepeatable_key()
{
	unsigned char bytes[16] = {};
	size_t got = 0;
	while (got < sizeof(bytes)) {
		ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
		if (n > 0)
			got += static_cast<size_t>(n);
		else if (errno != EINTR)
			break;
	}
	static const char digits[] = "0123456789abcdef";
	std::string key = "once-";
	for (unsigned char b : bytes)
		key += std::string{digits[b >> 4], digits[b & 15]};
	return key;
}

// The key of the batch about to be delivered, and the last sent ID before
// it (INT64_MIN: unknown) into *saved_before. A batch is the rows after the
// saved last ID that the instance's filter takes, in order: every attempt
// at it, across retries, kills and restarts, gets the same key, and the
// later attempts hold the earlier ones' rows as their beginning. Where the
// saved ID may not be where the plug-in goes on from (saving failed, the
// file cannot be read), the key is one that never repeats.
std::string batch_key(const ds_plugin &plugin, instance &in, const std::string &cache,
		      int64_t *saved_before)
{
	uint64_t database_id = 0;
	*saved_before = saved_last_id(plugin, cache, &database_id);
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	const char *doubt = !reader ? "the host cannot read this plug-in's files"
			    : *saved_before == INT64_MIN ? "its ID cache file cannot be read"
			    : in.counters.saving_fails   ? "its progress could not be saved"
							 : nullptr;
	if (doubt) {
		if (!in.key_doubt_said)
			instance_log(in, NORV_LOG_NOTICE,
				     "the last sent ID is not certain (%s): its batches go with "
				     "keys that never repeat, and a collector cannot tell their "
				     "repeats\n",
				     doubt);
		in.key_doubt_said = true;
		return unrepeatable_key();
	}
	in.key_doubt_said = false;
	char key[80];
	std::snprintf(key, sizeof(key), "%016llx-%lld-%016llx",
		      static_cast<unsigned long long>(database_id),
		      static_cast<long long>(*saved_before),
		      static_cast<unsigned long long>(
			      fnv1a(in.name() + '\0' + reader->row_selection(in.record.config))));
	return key;
}

// A confirmed delivery moves the saved last ID up; when it did not, the
// plug-in keeps the new ID in memory, but a restart would deliver again.
void check_progress_saved(const ds_plugin &plugin, instance &in, const std::string &cache,
			  int64_t before)
{
	int64_t after = saved_last_id(plugin, cache);
	if (after != INT64_MIN && after > before) {
		in.counters.saving_fails = false;
		in.last_saved_id = after;
		return;
	}
	in.counters.progress_not_saved++;
	int64_t kept = in.last_saved_id != INT64_MIN ? in.last_saved_id : before;
	if (!in.counters.saving_fails)
		instance_log(in, NORV_LOG_ERROR,
			     "progress could not be saved to %s: after a restart rows after ID "
			     "%lld will be delivered again\n",
			     cache.c_str(), static_cast<long long>(kept != INT64_MIN ? kept : 0));
	in.counters.saving_fails = true;
}

// The plug-in's message that its database cannot be opened carries no
// reason: the host says it, once per run of failures.
void say_why_the_database_cannot_be_opened(const ds_plugin &plugin, instance &in)
{
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	if (!reader || in.database_reason_said)
		return;
	std::string path = reader->database(in.record.config);
	owned_fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	struct stat st;
	std::string why;
	if (!file)
		why = std::strerror(errno);
	else if (fstat(file.get(), &st) == 0 && !S_ISREG(st.st_mode))
		why = S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file";
	if (why.empty())
		return;
	instance_log(in, NORV_LOG_ERROR, "its database '%s' cannot be opened: %s\n", path.c_str(),
		     why.c_str());
	in.database_reason_said = true;
	in.failure_reason = "its database '" + path + "' cannot be opened: " + why;
}

// The instance's ID cache file when it is too short to hold a record, which
// the plug-in refuses at every start: which file, and the way out.
std::string short_cache_file_of(const ds_plugin &plugin, const instance &in)
{
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	return reader ? short_cache_file(cache_path(cache_directory, plugin.name, in.name()),
					 reader->cache_record_size)
		      : std::string();
}

// Once per run of failures: nobody on a router removes the file unasked.
void say_that_the_cache_file_is_short(const ds_plugin &plugin, instance &in)
{
	if (in.cache_reason_said)
		return;
	std::string short_file = short_cache_file_of(plugin, in);
	if (short_file.empty())
		return;
	instance_log(in, NORV_LOG_ERROR, "its %s\n", short_file.c_str());
	in.cache_reason_said = true;
}

// An output's error without the target it begins with, for a line that
// names the target already.
std::string without_target(const std::string &error, const std::string &target)
{
	if (error.size() > target.size() + 1 && error.compare(0, target.size(), target) == 0 &&
	    (error[target.size()] == ':' || error[target.size()] == ' '))
		return error.substr(target.size() + (error[target.size()] == ':' ? 2 : 1));
	return error;
}

// A batch the peer refused for good, set aside in the instance's dead-letter
// file; false when there is none or it cannot take the batch (then the
// batch is kept and retried, as without one).
bool set_aside_refused(instance &in, const std::string &key, const delivery_result &result)
{
	const std::string &path = in.config->settings.dead_letter_file();
	if (path.empty())
		return false;
	/* the refusal without what it would have meant without the file */
	std::string reason = result.error.substr(0, result.error.find("; the batch is kept"));
	std::string failure = set_aside(path, in.name(), key, reason, in.batch);
	if (!failure.empty()) {
		instance_log(in, NORV_LOG_ERROR,
			     "the refused batch cannot be set aside: %s; it is kept and retried\n",
			     failure.c_str());
		return false;
	}
	instance_log(
		in, NORV_LOG_ERROR,
		"a batch of %zu rows was refused for good (%s); set aside in '%s' with its key "
		"%s, and committed\n",
		in.batch_rows, reason.c_str(), path.c_str(), key.c_str());
	return true;
}

// One run of an instance and the delivery of what it handed over; true
// when a batch was delivered.
bool run_once(const ds_plugin &plugin, instance &in, pacing &pace)
{
	clock_type::time_point now = clock_type::now();
	in.has_batch = false;
	in.errors_in_run = 0;
	if (now >= in.recheck_at)
		in.recheck_at = clock_type::time_point::max(); /* this run is the second look */
	{
		callback_scope scope(in);
		plugin.routine(&in.record); /* whether more wait shows in the next run */
	}
	if (in.errors_in_run == 0) {
		end_repeated_failures(in);
		in.database_reason_said = false;
		in.cache_reason_said = false;
		in.failure_reason.clear();
	}
	if (!in.has_batch) {
		in.last_run_failed = in.errors_in_run > 0;
		if (in.last_run_failed) {
			say_why_the_database_cannot_be_opened(plugin, in);
			say_that_the_cache_file_is_short(plugin, in);
		}
		/* a drain asks again at once for what may wait; a failing run waits
		 * its interval, whatever other instances deliver meanwhile */
		in.next_run =
			now + (pace.drain && !in.last_run_failed ? std::chrono::milliseconds(0)
								 : in.pace.interval);
		in.next_run = std::min(in.next_run, in.recheck_at);
		return false;
	}
	in.last_run_failed = false;
	std::string cache = cache_path(cache_directory, plugin.name, in.name());
	int64_t saved_before = INT64_MIN;
	std::string key = batch_key(plugin, in, cache, &saved_before);
	delivery_result result = deliver_now(*in.out, in.batch, key);
	std::string next_target = in.out->in_use();
	if (!next_target.empty() && next_target != in.counters.target) {
		in.counters.target = next_target;
		in.lock.note_target(next_target);
	}
	bool set_aside_now =
		result.status != 0 && result.refused && set_aside_refused(in, key, result);
	if (set_aside_now)
		result = delivery_result(); /* committed: the instance goes on after it */
	{
		callback_scope scope(in);
		plugin.status(&in.record, result.status);
	}
	if (result.status == 0)
		check_progress_saved(plugin, in, cache, saved_before);
	if (set_aside_now) {
		in.counters.set_aside++;
		in.counters.consecutive_failures = 0;
		if (in.counters.failing_since) {
			in.counters.failing_since = 0;
			in.lock.note_failure(0, "");
		}
		in.next_run = now;
		return true;
	}
	if (result.status == 0) {
		if (in.counters.consecutive_failures > 0)
			instance_log(in, NORV_LOG_NOTICE, "delivered again after %s\n",
				     counted(static_cast<size_t>(in.counters.consecutive_failures),
					     "failed delivery", "failed deliveries")
					     .c_str());
		in.counters.consecutive_failures = 0;
		if (in.counters.failing_since) {
			in.counters.failing_since = 0;
			in.lock.note_failure(0, "");
		}
		in.counters.batches++;
		in.counters.rows += in.batch_rows;
		in.counters.delivered = true;
		in.counters.last_delivery = clock_type::now();
		in.counters.last_delivery_unix =
			std::chrono::duration<double>(
				std::chrono::system_clock::now().time_since_epoch())
				.count();
		in.next_run = now;
		return true;
	}
	in.counters.failed++;
	in.counters.consecutive_failures++;
	in.counters.last_error = result.error.empty() ? "delivery failed" : result.error;
	if (in.counters.consecutive_failures == 1)
		in.counters.failing_since = static_cast<int64_t>(time(nullptr));
	in.lock.note_failure(in.counters.failing_since, one_line(in.counters.last_error));
	/* once per run of failures; the summary and the recovery say the rest */
	if (in.counters.consecutive_failures == 1)
		instance_log(in, NORV_LOG_ERROR, "delivery to %s failed: %s; %s\n",
			     in.output.show().c_str(),
			     without_target(in.counters.last_error, in.output.show()).c_str(),
			     stop_requested ? "stopping, the batch not committed" : "retrying");
	if (pace.drain && in.counters.consecutive_failures >= in.pace.max_failures) {
		in.counters.stopped = true;
		return false;
	}
	std::chrono::milliseconds pause = pace.backoff(in.counters.consecutive_failures,
						       in.pace.interval, in.pace.max_backoff);
	if (result.refused) /* it may be changed at the peer, but not soon */
		pause = in.pace.max_backoff;
	if (result.retry_after_ms >= 0)
		pause = std::max(pause, std::min(std::chrono::milliseconds(result.retry_after_ms),
						 in.pace.max_backoff));
	in.next_run = clock_type::now() + pause;
	return false;
}

} // namespace

bool drive(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances, pacing &pace,
	   monitor &watch, database_watch &files, const std::function<void()> &reload)
{
	for (;;) {
		watch.tick();
		if (stop_requested)
			return false;
		if (reload_requested) {
			reload_requested = 0;
			reload();
		}
		clock_type::time_point now = clock_type::now();
		bool delivered = false;
		bool waiting_to_retry = false;
		clock_type::time_point next = now + pace.interval;
		for (auto &in : instances) {
			if (!in->counters.started || in->counters.stopped || stop_requested)
				continue;
			if (in->next_run <= now)
				delivered |= run_once(plugin, *in, pace);
			if (in->counters.stopped)
				continue;
			if (in->counters.consecutive_failures > 0)
				waiting_to_retry = true;
			next = std::min(next, in->next_run);
		}
		bool active = std::any_of(instances.begin(), instances.end(), [](const auto &in) {
			return in->counters.started && !in->counters.stopped;
		});
		if (stop_requested)
			return false;
		if (!active || (pace.drain && !delivered && !waiting_to_retry))
			return true;
		if (!delivered)
			wait_for_events(next, watch, instances, files);
	}
}

/* Deinitializes every instance, prints the summary and says which instance
 * failed and why; the exit status. */
int finish(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances,
	   const options &o, clock_type::time_point begin, bool done,
	   const instance_counters &retired, const missing_instances &missing)
{
	size_t batches = retired.batches, rows = retired.rows, failed = retired.failed;
	size_t set_aside = retired.set_aside;
	int status = exit_done;
	for (auto &in : instances) {
		end_repeated_failures(*in);
		/* after a failed init too: what it had set is released */
		if (in->initialized)
			plugin.deinit(&in->record);
		batches += in->counters.batches;
		rows += in->counters.rows;
		failed += in->counters.failed;
		set_aside += in->counters.set_aside;
	}
	double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
	std::string aside = set_aside ? ", " + std::to_string(set_aside) + " set aside" : "";
	host_message("ds-host: %s, %s delivered%s, %s failed, %.3f seconds\n",
		     counted(batches, "batch", "batches").c_str(),
		     counted(rows, "row", "rows").c_str(), aside.c_str(),
		     counted(failed, "delivery", "deliveries").c_str(), seconds);
	for (auto &in : instances) {
		const char *name = in->name().c_str();
		if (!in->counters.started) {
			host_failure("ds-host: instance '%s' could not start\n", name);
			status = exit_failed;
		} else if (in->counters.stopped) {
			host_failure("ds-host: instance '%s' stopped after %s in a row: %s\n", name,
				     counted(static_cast<size_t>(in->counters.consecutive_failures),
					     "failed delivery", "failed deliveries")
					     .c_str(),
				     one_line(in->counters.last_error).c_str());
			status = exit_failed;
		} else if (o.drain && !stop_requested && in->last_run_failed) {
			std::string short_file = short_cache_file_of(plugin, *in);
			/* the host's reason where it found one: the plug-in's text has none */
			std::string why = in->failure_reason.empty() ? in->counters.last_error
								     : in->failure_reason;
			host_failure("ds-host: instance '%s' could not run: %s%s%s\n", name,
				     one_line(why).c_str(), short_file.empty() ? "" : "; ",
				     short_file.c_str());
			status = exit_failed;
		}
	}
	/* fewer instances than the file names is no success */
	for (const auto &[name, why] : missing) {
		host_failure("ds-host: instance '%s' could not be added at a reload: %s\n",
			     one_line(name).c_str(), why.c_str());
		status = exit_failed;
	}
	if (o.drain && !done && status == exit_done) {
		/* what waited was not all delivered: as a shell reports a program the signal ended */
		host_message(
			"ds-host: the drain was stopped by signal %d (%s) before every instance "
			"delivered what waited\n",
			static_cast<int>(stop_requested), strsignal(stop_requested));
		status = 128 + stop_requested;
	}
	return status;
}

} // namespace ds_host
