#include "host/driver/run_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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
#include "host/driver/heartbeat.h"
#include "host/driver/plugin_host.h"
#include "host/outputs/dead_letter.h"
#include "host/watch/backlog_reader.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

/* SQLite's WAL index, in shared memory, is updated after the write of the
 * log that wakes the host, and that update wakes nothing: a run this much
 * later sees the commit for sure. */
constexpr std::chrono::milliseconds recheck_after(20);

/* How often, at most, a window asks whether a full batch waits already. */
constexpr std::chrono::milliseconds full_batch_asked_every(10);

/* An instance whose files stay as they were is still asked this often:
 * a file system may change a file without its times showing it. */
constexpr std::chrono::seconds quiet_files_asked_every(60);

// A user's name, or its number when it has none.
std::string user_name(uid_t uid)
{
	struct passwd *user = getpwuid(uid);
	return user && user->pw_name ? user->pw_name : std::to_string(uid);
}

/* A missing database is said again after a minute, then each time after
 * twice the time waited so far (at 3, 9, 27 minutes), at most an hour apart. */
constexpr std::chrono::seconds database_missing_said_every(60);

/* How long a wait took, in the unit that reads best. */
std::string waited(clock_type::duration span)
{
	long long s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
	if (s < 120)
		return counted(static_cast<size_t>(s), "second", "seconds");
	if (s < 7200)
		return counted(static_cast<size_t>(s / 60), "minute", "minutes");
	return counted(static_cast<size_t>(s / 3600), "hour", "hours");
}

// The plug-in's message that its database cannot be opened carries no
// reason: the host says it, once per run of failures.
void say_why_the_database_cannot_be_opened(instance &in)
{
	const backlog_reader *reader = in.progress.reader();
	if (!reader || in.database_reason_said)
		return;
	std::string path = reader->database(in.record.config);
	owned_fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	int error = errno;
	struct stat st;
	std::string why;
	if (!file && (error == EMFILE || error == ENFILE))
		why = std::string(std::strerror(error)) +
		      " (the host's descriptors ran out: raise LimitNOFILE= of the service, or "
		      "ulimit -n)";
	else if (!file && (error == EACCES || error == EPERM))
		why = std::string(std::strerror(error)) + " (ds-host runs as user " +
		      user_name(geteuid()) + ")";
	else if (!file)
		why = std::strerror(error);
	else if (fstat(file.get(), &st) == 0 && !S_ISREG(st.st_mode))
		why = S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file";
	if (why.empty())
		return;
	instance_log(in, NORV_LOG_ERROR, "its database '%s' cannot be opened: %s\n", path.c_str(),
		     why.c_str());
	in.database_reason_said = true;
	in.failure_reason = "its database '" + path + "' cannot be opened: " + why;
}

// A copy of the database restored over it keeps its fingerprint, and its
// rows up to the last confirmed ID would be taken as delivered: said once.
void say_if_older_than_its_progress(instance &in)
{
	int64_t highest = -1, confirmed = -1;
	bool older = in.progress.older_than_progress(in.record.config, &highest, &confirmed);
	if (older && !in.older_said)
		instance_log(
			in, NORV_LOG_ERROR,
			"its database's highest row ID is %lld, below the last confirmed "
			"%lld: older than the progress (restored from a copy?); new rows up "
			"to ID %lld will be taken as delivered; to deliver them, stop the host "
			"and remove %s (every row is then delivered again)\n",
			static_cast<long long>(highest), static_cast<long long>(confirmed),
			static_cast<long long>(confirmed),
			shown_cache_path(in.progress.cache_file()).c_str());
	in.older_said = older;
}

// The instance's ID cache file when it is too short to hold a record, which
// the plug-in refuses at every start: which file, and the way out.
std::string short_cache_file_of(const instance &in)
{
	const backlog_reader *reader = in.progress.reader();
	return reader ? short_cache_file(in.progress.cache_file(), reader->cache_record_size)
		      : std::string();
}

// Once per run of failures: nobody on a router removes the file unasked.
void say_that_the_cache_file_is_short(instance &in)
{
	if (in.cache_reason_said)
		return;
	std::string short_file = short_cache_file_of(in);
	if (short_file.empty())
		return;
	instance_log(in, NORV_LOG_ERROR, "its %s\n", short_file.c_str());
	in.cache_reason_said = true;
}

// A batch the peer refused for good, set aside in the instance's dead-letter
// file; false when the file cannot take the batch (then the batch is kept
// and retried, as without one).
bool set_aside_refused(instance &in, const delivery_result &result)
{
	const std::string &path = in.config->settings.dead_letter_file();
	std::string reason = result.text();
	/* its record is a line of JSON: rows a line each go in as their array */
	std::string failure = set_aside(path, in.name(), in.key, reason,
					in.ndjson ? rows_as_array(in.batch) : in.batch);
	if (!failure.empty()) {
		instance_log(in, NORV_LOG_ERROR,
			     "the refused batch cannot be set aside: %s; it is kept and retried\n",
			     failure.c_str());
		return false;
	}
	/* a part before others: the batch is committed once they are delivered */
	instance_log(in, NORV_LOG_ERROR,
		     "%s of %s was refused for good (%s); set aside in '%s' with its key "
		     "%s, %s\n",
		     in.cut.active ? "a part" : "a batch",
		     counted(in.batch_rows, "row", "rows").c_str(), reason.c_str(), path.c_str(),
		     in.key.c_str(),
		     more_parts(in) ? "and the parts after it go on" : "and committed");
	return true;
}

/* The next poll of an idle instance, on a grid of its interval: instances
 * of one interval are asked in one wake-up, not each at a moment of its own. */
clock_type::time_point next_poll(clock_type::time_point now, std::chrono::milliseconds interval)
{
	auto step = std::chrono::duration_cast<clock_type::duration>(interval);
	clock_type::time_point next = now + step;
	clock_type::time_point on_grid = next - (next.time_since_epoch() % step);
	return on_grid > now ? on_grid : on_grid + step;
}

// Whether a poll of an idle instance can be left out: no change of its
// database's files was heard, or none shows in their times, since its last
// run found nothing, and that was not long ago.
bool nothing_to_ask(const instance &in, clock_type::time_point now)
{
	if (!in.handed_nothing || in.last_run_failed ||
	    in.change_due != clock_type::time_point::max() ||
	    now - in.quiet_since >= quiet_files_asked_every)
		return false;
	return in.changes_heard || (!in.quiet_files.empty() &&
				    file_snapshot::of(in.database_files).same_as(in.quiet_files));
}

// Whether the instance's database is missing before its first run: a
// service started before the scanner made it waits, asking at its interval
// and at every change heard, rather than failing every run (lines, and a
// restart of the unit, each time). The plug-in runs once the file is there.
bool awaits_its_database(instance &in, clock_type::time_point now)
{
	const backlog_reader *reader = in.progress.reader();
	if (!reader)
		return false;
	std::string path = reader->database(in.record.config);
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
		if (in.awaits_database)
			instance_log(in, NORV_LOG_NOTICE,
				     "its database '%s' is there after %s: the instance runs\n",
				     path.c_str(), waited(now - in.database_awaited_since).c_str());
		in.awaits_database = false;
		return false;
	}
	if (!in.awaits_database) {
		in.awaits_database = true;
		in.database_awaited_since = in.database_awaited_said = now;
		in.counters.last_error = "its database '" + path + "' is missing";
		instance_log(in, NORV_LOG_ERROR,
			     "its database '%s' is missing: the instance waits for it (asking "
			     "every %lld ms) and runs once it is there\n",
			     path.c_str(), static_cast<long long>(in.pace.interval.count()));
		return true;
	}
	auto since_said = now - in.database_awaited_said;
	auto pause = std::min<clock_type::duration>(
		std::max<clock_type::duration>(
			2 * (in.database_awaited_said - in.database_awaited_since),
			database_missing_said_every),
		std::chrono::hours(1));
	if (since_said >= pause) {
		in.database_awaited_said = now;
		instance_log(in, NORV_LOG_ERROR, "its database '%s' is still missing, for %s\n",
			     path.c_str(), waited(now - in.database_awaited_since).c_str());
	}
	return true;
}

// Before a run: what it is to see. It sees what the changes wrote, but
// for a commit written just now: a second look at it, after a window of
// its own. What a poll compares with, where no change is heard.
file_snapshot begin_run(instance &in, clock_type::time_point now)
{
	in.has_batch = false;
	in.errors_in_run = 0;
	in.change_due = now - in.last_change < recheck_after
				? in.last_change + std::max(recheck_after, in.pace.linger)
				: clock_type::time_point::max();
	in.progress.end_of_questions();
	return in.changes_heard || in.database_files.empty() ? file_snapshot()
							     : file_snapshot::of(in.database_files);
}

// The plug-in's routine, and what its messages said of the run.
void run_routine(const ds_plugin &plugin, instance &in)
{
	int result;
	{
		callback_scope scope(in);
		result = plugin.routine(&in.record);
		in.ran = true;
	}
	in.more_waits = result == 2;
	if (in.errors_in_run == 0) {
		end_repeated_failures(in);
		in.database_reason_said = false;
		in.cache_reason_said = false;
		in.failure_reason.clear();
	}
	in.handed_nothing = !in.has_batch;
	in.last_run_failed = !in.has_batch && in.errors_in_run > 0;
}

// After a run that handed nothing over: why it failed, or what a quiet
// database's files were; and when the instance runs next. A drain asks
// again at once for what may wait; a failing run waits its interval,
// whatever other instances deliver meanwhile.
void after_an_empty_run(instance &in, const host_pacing &pace, clock_type::time_point now,
			file_snapshot before, bool awaited)
{
	if (in.last_run_failed && !awaited) {
		say_why_the_database_cannot_be_opened(in);
		say_that_the_cache_file_is_short(in);
	} else {
		in.quiet_files = std::move(before);
		in.quiet_since = now;
		say_if_older_than_its_progress(in);
	}
	in.next_run = pace.drain && !in.last_run_failed ? now
		      : in.last_run_failed              ? now + in.pace.interval
							: next_poll(now, in.pace.interval);
	in.next_run = std::min(in.next_run, in.change_due);
}

// collect: one run of the plug-in's routine; true when it handed a batch over.
bool collect(const ds_plugin &plugin, instance &in, const host_pacing &pace,
	     clock_type::time_point now)
{
	file_snapshot before = begin_run(in, now);
	/* a database gone while it runs is a failure, said as such */
	bool awaited = !pace.drain && !in.ran && awaits_its_database(in, now);
	if (awaited) {
		/* asked for at every interval, heard or not */
		in.more_waits = false;
		in.handed_nothing = in.last_run_failed = true;
	} else {
		run_routine(plugin, in);
	}
	if (in.has_batch)
		return true;
	after_an_empty_run(in, pace, now, std::move(before), awaited);
	return false;
}

// deliver: the batch begun at the instance's output, with its key; a batch
// kept after a failure goes again as it was, key and all.
void deliver(instance &in)
{
	if (in.held) {
		in.held = false;
		in.in_flight = true;
		in.out->begin(in.batch, in.key);
		return;
	}
	const char *doubt = nullptr;
	in.key = in.progress.key_of_next_batch(in.record.priv, in.batch_rows,
					       in.counters.saving_fails, &doubt);
	if (doubt && !in.key_doubt_said)
		instance_log(in, NORV_LOG_NOTICE,
			     "the last sent ID is not certain (%s): its batches go with keys that "
			     "never repeat, and a collector cannot tell their repeats\n",
			     doubt);
	in.key_doubt_said = doubt != nullptr;
	start_batch(in); /* whole, or its first part not yet delivered */
	in.in_flight = true;
	in.out->begin(in.batch, in.key);
}

// Says in the counters and the lock file (for status) whether the
// instance's deliveries are held back by its --max-rate.
void note_held_by_rate(instance &in, bool held)
{
	if (in.counters.held_by_rate == held)
		return;
	in.counters.held_by_rate = held;
	in.lock.note_held_by_rate(held ? in.rate.rows_per_second() : 0);
}

// Whether the batch in hand may go now by the instance's --max-rate, its
// rows then taken; else it waits, the instance due when they are there.
// Every attempt takes its rows, a retry's too: the peer receives them all.
bool rate_allows(instance &in, clock_type::time_point now)
{
	if (!in.rate.limited())
		return true;
	clock_type::time_point ready = in.rate.ready_at(in.batch_rows, now);
	if (ready > now) {
		in.rate_waiting = true;
		in.next_run = ready;
		note_held_by_rate(in, true);
		return false;
	}
	/* a batch that did not have to wait: no longer held, until one does */
	if (!in.rate_waiting)
		note_held_by_rate(in, false);
	in.rate_waiting = false;
	in.rate.take(now);
	return true;
}

// The target the next delivery goes to, noted when it changed.
void note_target_in_use(instance &in)
{
	std::string next_target = in.out->in_use();
	if (!next_target.empty() && next_target != in.counters.target) {
		in.counters.target = next_target;
		in.lock.note_target(next_target);
	}
}

// commit: the plug-in told of the delivery; its commit checked in the ID
// cache file.
void commit(const ds_plugin &plugin, instance &in)
{
	{
		callback_scope scope(in);
		plugin.status(&in.record, 0);
	}
	if (in.progress.confirmed_saved()) {
		in.counters.saving_fails = false;
		return;
	}
	/* the plug-in keeps the new ID in memory, but a restart would deliver again */
	in.counters.progress_not_saved++;
	int64_t kept = in.progress.last_saved_id() != INT64_MIN ? in.progress.last_saved_id()
								: in.progress.saved_before_batch();
	if (!in.counters.saving_fails)
		instance_log(in, NORV_LOG_ERROR,
			     "progress could not be saved to %s: after a restart rows after ID "
			     "%lld will be delivered again\n",
			     in.progress.cache_file().c_str(),
			     static_cast<long long>(kept != INT64_MIN ? kept : 0));
	in.counters.saving_fails = true;
}

// The plug-in told of a failure: nothing of the batch is committed (the
// parts of it delivered are known to the next run).
void tell_failure(const ds_plugin &plugin, instance &in, const delivery_result &result)
{
	{
		callback_scope scope(in);
		plugin.status(&in.record, result.plugin_status());
	}
	drop_batch(in);
}

// A part delivered or set aside: the plug-in hears of the batch once every
// part is.
void commit_part(const ds_plugin &plugin, instance &in)
{
	if (more_parts(in))
		return;
	commit(plugin, in);
	end_batch(in);
}

// After a part that was not the last: the next one is the batch in hand,
// sent at once.
void go_on_to_the_next_part(instance &in)
{
	if (next_part(in))
		in.held = true;
}

void end_run_of_failures(instance &in)
{
	in.counters.consecutive_failures = 0;
	if (in.counters.failing_since) {
		in.counters.failing_since = 0;
		in.lock.note_failure(0, "");
	}
}

// When an instance that delivered runs next: at once when more rows wait
// (or a drain asks), else when the window after a change that came during
// the delivery ends, a second look is due, or its interval passed.
clock_type::time_point next_after_delivery(const instance &in, const host_pacing &pace,
					   clock_type::time_point now)
{
	if (pace.drain || in.more_waits || more_parts(in))
		return now;
	return std::min(next_poll(now, in.pace.interval), std::max(now, in.change_due));
}

void count_delivery(instance &in, const host_pacing &pace)
{
	clock_type::time_point now = clock_type::now();
	if (in.counters.consecutive_failures > 0)
		instance_log(in, NORV_LOG_NOTICE, "delivered again after %s\n",
			     counted(static_cast<size_t>(in.counters.consecutive_failures),
				     "failed delivery", "failed deliveries")
				     .c_str());
	end_run_of_failures(in);
	in.counters.batches++;
	in.counters.rows += in.batch_rows;
	in.counters.delivered = true;
	in.counters.last_delivery = now;
	in.counters.last_delivery_unix =
		std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
			.count();
	in.next_run = next_after_delivery(in, pace, now);
}

void count_set_aside(instance &in)
{
	in.counters.set_aside++;
	end_run_of_failures(in);
	in.next_run = clock_type::now();
}

// What becomes of the batch after a failure, when more than a retry: where
// the next attempt goes, or that the batch waits; "" for a plain retry.
std::string where_the_batch_goes(const delivery_result &result)
{
	if (!result.next_target.empty())
		return "the next attempt goes to " + result.next_target;
	if (result.kind == delivery_result::outcome::refused)
		return "the batch is kept and retried every --max-backoff";
	return {};
}

// A failure counted, noted in the lock file for ds-host status, and logged
// once per run of failures and again once its cause changes: the summary
// and the recovery say the rest.
void count_failure(instance &in, const delivery_result &result)
{
	in.counters.failed++;
	in.counters.consecutive_failures++;
	std::string next = where_the_batch_goes(result);
	std::string whole = result.text();
	in.counters.last_error = whole.empty()  ? "delivery failed"
				 : next.empty() ? whole
						: whole + "; " + next;
	if (in.counters.consecutive_failures == 1)
		in.counters.failing_since = static_cast<int64_t>(time(nullptr));
	in.lock.note_failure(in.counters.failing_since, one_line(in.counters.last_error));
	const std::string &target = result.target.empty() ? in.output.show() : result.target;
	std::string cause = result.cause();
	if (in.counters.consecutive_failures == 1)
		in.failure_logged.clear();
	auto logged = in.failure_logged.find(target);
	if (logged != in.failure_logged.end() && logged->second == cause)
		return;
	bool again = in.counters.consecutive_failures > 1;
	std::string in_a_row =
		again ? " again (" +
				counted(static_cast<size_t>(in.counters.consecutive_failures),
					"failed delivery", "failed deliveries") +
				" in a row), now"
		      : "";
	std::string follows = stop_requested ? "stopping, the batch not committed"
			      : next.empty() ? "retrying"
					     : next;
	instance_log(in, NORV_LOG_ERROR, "delivery to %s failed%s: %s; %s\n", target.c_str(),
		     in_a_row.c_str(), cause.empty() ? "delivery failed" : cause.c_str(),
		     follows.c_str());
	in.failure_logged[target] = cause;
}

// What an instance does after a failed delivery: the batch set aside, when
// the peer refused it and a dead-letter file may take it; else the pause
// before the next attempt (none to a failover's next target that has not
// failed yet), which a set-aside that fails falls back to.
struct next_attempt {
	bool set_aside;
	std::chrono::milliseconds pause;
};

next_attempt decide(const delivery_result &result, bool dead_letter_file, long failures,
		    const instance_pacing &own, host_pacing &pace)
{
	bool refused = result.kind == delivery_result::outcome::refused;
	/* another peer, which has not failed yet: at once */
	if (result.next_untried && result.retry_after_ms < 0)
		return {false, std::chrono::milliseconds(0)};
	/* a refused batch may be changed at the peer, but not soon */
	std::chrono::milliseconds pause = refused ? own.max_backoff : pace.backoff(failures, own);
	if (result.retry_after_ms >= 0)
		pause = std::max(pause, std::min(std::chrono::milliseconds(result.retry_after_ms),
						 own.max_backoff));
	return {refused && dead_letter_file, pause};
}

// The end of a delivery whose outcome came: committed, set aside, or kept
// for the retry (the plug-in hears of it only once it is delivered, and the
// batch goes again byte for byte); at a stop, told to the plug-in as failed.
void conclude(const ds_plugin &plugin, instance &in, const delivery_result &result,
	      host_pacing &pace)
{
	in.in_flight = false;
	note_target_in_use(in);
	if (result.delivered()) {
		commit_part(plugin, in);
		count_delivery(in, pace);
		go_on_to_the_next_part(in);
		return;
	}
	next_attempt next = decide(result, !in.config->settings.dead_letter_file().empty(),
				   in.counters.consecutive_failures + 1, in.pace, pace);
	if (next.set_aside && set_aside_refused(in, result)) {
		commit_part(plugin, in); /* the instance goes on after it */
		count_set_aside(in);
		go_on_to_the_next_part(in);
		return;
	}
	if (stop_requested)
		tell_failure(plugin, in, result);
	else
		in.held = true;
	count_failure(in, result);
	if (pace.drain && in.counters.consecutive_failures >= in.pace.max_failures) {
		in.counters.stopped = true;
		return;
	}
	/* the pause is the instance's own: a change of its files meanwhile is
	 * remembered for the retry, never a reason to retry sooner */
	in.next_run = clock_type::now() + next.pause;
}

// A part the peer found too large goes again at once in halves, down to a
// row: true when it was halved.
bool halved(instance &in, const delivery_result &result)
{
	if (!result.too_large || stop_requested)
		return false;
	size_t rows = in.batch_rows, bytes = in.batch.size();
	const char *what =
		in.cut.active && (more_parts(in) || in.cut.part > 0) ? "a part" : "a batch";
	if (!halve_part(in))
		return false;
	in.in_flight = false;
	in.held = true;
	in.next_run = clock_type::now();
	if (!in.halving_said)
		instance_log(
			in, NORV_LOG_NOTICE,
			"%s of %s (%zu bytes) was too large for the peer (%s): it goes again in "
			"halves, down to a row, each with the key of its rows (said once; "
			"--max-batch-bytes below the peer's limit cuts batches to fit at once)\n",
			what, counted(rows, "row", "rows").c_str(), bytes,
			one_line(result.text()).c_str());
	in.halving_said = true;
	return true;
}

// The end of the delivery under way, when its outcome is there.
void finish_delivery(const ds_plugin &plugin, instance &in, host_pacing &pace)
{
	delivery_result result;
	if (in.in_flight && in.out->take_result(&result) && !halved(in, result))
		conclude(plugin, in, result, pace);
}

bool runs(const instance &in) { return in.counters.started && !in.counters.stopped; }

bool pausing(const instance &in)
{
	return in.counters.consecutive_failures > 0 && in.next_run > clock_type::now();
}

// A change of an instance's database files: it runs when the window after
// the change ends, unless it pauses after a failure or a delivery is under
// way, which remember the change for their end.
void note_change(instance &in, clock_type::time_point now)
{
	in.last_change = now;
	if (in.change_due == clock_type::time_point::max())
		in.change_due = now + in.pace.linger;
	if (in.in_flight || pausing(in) || in.rate_waiting)
		return;
	in.next_run = std::min(in.next_run, in.change_due);
	/* a full batch does not wait for the window: asked at most so often */
	if (in.change_due > now + full_batch_asked_every)
		in.question_at = std::max(now, in.last_question + full_batch_asked_every);
}

// Whether a full batch waits, asked in a window after a change: then the
// instance runs at once. Asked again once a commit just seen is surely
// visible.
void ask_whether_a_batch_is_full(instance &in, clock_type::time_point now)
{
	if (in.question_at > now)
		return;
	in.question_at = clock_type::time_point::max();
	if (in.in_flight || pausing(in) || in.rate_waiting || in.change_due <= now)
		return;
	in.last_question = now;
	if (in.progress.full_batch_waits(in.record.config)) {
		in.change_due = in.next_run = now;
		return;
	}
	if (now - in.last_change < recheck_after)
		in.question_at = in.last_change + recheck_after;
}

// Every instance that is due, not in flight and not stopped runs once; a
// batch it hands over is begun, and an output that delivers without
// waiting has its outcome at once. True when an instance is due again now.
bool run_due(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances,
	     host_pacing &pace)
{
	clock_type::time_point now = clock_type::now();
	bool again = false;
	for (auto &in : instances) {
		if (!runs(*in) || in->in_flight || stop_requested)
			continue;
		ask_whether_a_batch_is_full(*in, now);
		if (in->next_run > now)
			continue;
		if (!pace.drain && nothing_to_ask(*in, now)) {
			in->next_run = next_poll(now, in->pace.interval);
			continue;
		}
		if (!in->held && !in->rate_waiting && !collect(plugin, *in, pace, now)) {
			note_held_by_rate(*in, false); /* nothing waits */
			continue;
		}
		if (!rate_allows(*in, now))
			continue;
		deliver(*in);
		finish_delivery(plugin, *in, pace);
		again |= !in->in_flight && runs(*in) && in->next_run <= now;
	}
	return again;
}

// One wait of the loop, until the earliest of what is due (an instance's
// run, the monitor's line, an output's time) or until something comes (a
// signal, a change of a database, a peer's answer); what came is handed
// on, and every delivery that ended is confirmed. Nothing else wakes the
// host: an idle host sleeps.
void wait_once(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances,
	       host_pacing &pace, monitor &watch, database_watch &files, bool at_once)
{
	clock_type::time_point now = clock_type::now();
	clock_type::time_point due = at_once ? now : watch.next_due();
	for (const auto &in : instances) {
		if (runs(*in) && !in->in_flight)
			due = std::min({due, in->next_run, in->question_at});
		if (in->counters.started && in->heartbeat_every.count() > 0)
			due = std::min(due, in->next_heartbeat);
	}
	std::vector<struct pollfd> fds = {{wake_fd(), POLLIN, 0}, {files.fd(), POLLIN, 0}};
	struct waiting {
		output *out;
		size_t first, count;
		clock_type::time_point due;
	};
	std::vector<waiting> outputs;
	outputs.reserve(instances.size());
	auto add_waits_of = [&](output *out) {
		size_t first = fds.size();
		clock_type::time_point out_due = clock_type::time_point::max();
		out->add_waits({&fds, &out_due});
		if (fds.size() > first || out_due != clock_type::time_point::max())
			outputs.push_back({out, first, fds.size() - first, out_due});
		due = std::min(due, out_due);
	};
	for (auto &in : instances) {
		if (in->out)
			add_waits_of(in->out.get());
		if (in->heartbeat_in_flight) /* a POST of the heartbeat, beside the deliveries */
			add_waits_of(in->heartbeat_out.get());
	}
	auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
	int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 86400000));
	int ready = poll(fds.data(), fds.size(), timeout);
	if (ready < 0)
		return; /* a signal: the loop looks at it */
	if (fds[0].revents)
		drain_wakes();
	now = clock_type::now();
	if (fds[1].revents)
		for (instance *in : files.take_changes(instances))
			note_change(*in, now);
	for (instance *in : files.try_again(instances)) /* a watch that could not be set */
		note_change(*in, now);
	note_child_exits(fds.data(), fds.size());
	for (const waiting &w : outputs) {
		bool came =
			ready > 0 && std::any_of(fds.begin() + static_cast<long>(w.first),
						 fds.begin() + static_cast<long>(w.first + w.count),
						 [](const pollfd &p) { return p.revents != 0; });
		if (came || now >= w.due)
			w.out->advance(fds.data() + w.first, w.count);
	}
	for (auto &in : instances) {
		finish_delivery(plugin, *in, pace);
		take_heartbeat_outcome(*in);
	}
}

// At a clean stop, what each output says at the end (MQTT's "offline"),
// driven until every one has said it or its own bound passed.
void say_goodbyes(std::vector<std::unique_ptr<instance>> &instances)
{
	for (auto &in : instances)
		if (in->out)
			in->out->say_goodbye();
	for (;;) {
		std::vector<struct pollfd> fds;
		/* each output still saying it, with its first descriptor */
		std::vector<std::pair<output *, size_t>> saying;
		clock_type::time_point due = clock_type::time_point::max();
		for (auto &in : instances)
			if (in->out && in->out->saying_goodbye()) {
				saying.emplace_back(in->out.get(), fds.size());
				in->out->add_waits({&fds, &due});
			}
		if (saying.empty())
			return;
		auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock_type::now())
				    .count();
		int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1000));
		if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
			return;
		for (size_t i = 0; i < saying.size(); i++) {
			size_t end = i + 1 < saying.size() ? saying[i + 1].second : fds.size();
			saying[i].first->advance(fds.data() + saying[i].second,
						 end - saying[i].second);
		}
	}
}

// A drain is done when no instance has a delivery under way, waits to
// retry one, or found anything at its last run.
bool drained(const std::vector<std::unique_ptr<instance>> &instances)
{
	return std::all_of(instances.begin(), instances.end(), [](const auto &in) {
		return !runs(*in) || (!in->in_flight && in->counters.consecutive_failures == 0 &&
				      in->handed_nothing);
	});
}

} // namespace

void drop_delivery(const ds_plugin &plugin, instance &in)
{
	if (!in.in_flight && !in.held && !in.rate_waiting)
		return;
	delivery_result result = stopped_during_delivery();
	if (in.in_flight) {
		in.out->abandon();
		if (!in.out->take_result(&result) || result.delivered())
			result = stopped_during_delivery(); /* not confirmed: it goes again */
	}
	in.in_flight = in.held = in.rate_waiting = false;
	tell_failure(plugin, in, result);
}

void abandon_delivery(const ds_plugin &plugin, instance &in, host_pacing &pace)
{
	if (!in.in_flight)
		return;
	in.out->abandon();
	delivery_result result;
	if (!in.out->take_result(&result))
		result = stopped_during_delivery();
	conclude(plugin, in, result, pace);
}

bool drive(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances,
	   host_pacing &pace, monitor &watch, database_watch &files,
	   const std::function<void()> &reload)
{
	for (;;) {
		watch.tick();
		if (stop_requested) {
			for (auto &in : instances) {
				abandon_delivery(plugin, *in, pace);
				drop_delivery(plugin, *in); /* a batch kept for a retry */
				abandon_heartbeat(*in);
			}
			say_goodbyes(instances);
			return false;
		}
		if (reload_requested) {
			reload_requested = 0;
			reload();
		}
		bool again = run_due(plugin, instances, pace);
		if (stop_requested)
			continue;
		send_heartbeats(plugin, instances, clock_type::now());
		/* a configuration of no instance waits for a reload that gives some */
		if (((pace.drain || !pace.none_configured) &&
		     std::none_of(instances.begin(), instances.end(),
				  [](const auto &in) { return runs(*in); })) ||
		    (pace.drain && !again && drained(instances))) {
			say_goodbyes(instances);
			return true;
		}
		wait_once(plugin, instances, pace, watch, files, again);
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
		if (in->initialized) {
			drop_delivery(plugin, *in); /* a batch kept when it stopped */
			plugin.deinit(&in->record);
		}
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
			std::string short_file = short_cache_file_of(*in);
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
