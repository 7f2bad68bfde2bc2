/*
 * Gathers one instance's state into an instance_status and prints it as text or as JSON.
 * read_instance_status goes from what needs no database (lock, dead-letter file) to the ID cache
 * file, then to the database, and returns early once a step makes the rest pointless, so later
 * fields keep their defaults. status_text and status_json read nothing themselves; they take those
 * defaults, such as -1, as unknown. read_backlog is the smaller reading for repeated refreshes.
 * Both readings go through a backlog_reader for what differs between plug-ins.
 */
#include "host/watch/instance_status.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/common/batch_json.h"
#include "host/common/file_checks.h"
#include "host/common/host_log.h"
#include "host/common/instance_files.h"
#include "host/common/instance_lock.h"
#include "host/common/owned_fd.h"
#include "host/outputs/dead_letter.h"
#include "util/owned.h"

namespace ds_host {

namespace {

/* What a failed statement says, in the words an operator wants. */
std::string database_error(sqlite3 *db)
{
	// Reads the connection's last error, so call it before another statement runs on the same
	// connection.
	switch (sqlite3_errcode(db)) {
	case SQLITE_BUSY:
	case SQLITE_LOCKED: return "database locked (a writer holds it)";
	case SQLITE_NOTADB: return "not a database";
	case SQLITE_CORRUPT: return "database damaged";
	default: return sqlite3_errmsg(db);
	}
}

/* A WAL database that no reader can read here: SQLite needs its -shm (and
 * -wal) files beside it, and cannot make them in a folder it may not write
 * (a read-only mount). Why, or "". */
std::string wal_files_missing(const std::string &database)
{
	// In SQLite's file header the bytes at offsets 18 and 19 are the write and read versions, and
	// 2 stands for WAL, so the first 20 bytes are enough.
	unsigned char header[20] = {};
	owned_fd file(open(database.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	if (!file || pread(file.get(), header, sizeof(header), 0) != sizeof(header))
		return {};
	bool wal = header[18] == 2 && header[19] == 2; /* its write and read versions */
	struct stat st;
	// With a -shm file already there, or without WAL, the failure has another cause, and the empty
	// result leaves the caller to name it.
	if (!wal || stat((database + "-shm").c_str(), &st) == 0)
		return {};
	std::string folder = directory_of(database);
	if (access(folder.c_str(), W_OK) == 0)
		return {};
	return "a WAL database needs its -shm and -wal files beside it, and they cannot be made "
	       "in '" +
	       folder + "' (" + std::strerror(errno) + ")";
}

// Stops at the first reading that fails, but what was read before it stays in s: the count can be
// set although a time is not.
bool read_waiting(const backlog_reader &reader, sqlite3 *db, const plugin_functions &f,
		  const ds_config *config, int64_t after, instance_status *s)
{
	return reader.count_waiting(db, f, config, after, &s->waiting) &&
	       reader.waiting_time(db, f, config, after, false, &s->oldest_time) &&
	       reader.waiting_time(db, f, config, after, true, &s->newest_time);
}

/* A span of time in the unit that reads best. */
std::string span(int64_t seconds)
{
	// Each unit runs until two of the next are full: 119 gives "119 s", 120 gives "2 min", 7200
	// gives "2 h". Up to days the division cuts off, so 179 s is still "2 min".
	if (seconds < 120)
		return std::to_string(seconds) + " s";
	if (seconds < 7200)
		return std::to_string(seconds / 60) + " min";
	if (seconds < 172800)
		return std::to_string(seconds / 3600) + " h";
	if (seconds < 2 * 31556952LL)
		return std::to_string(seconds / 86400) + " days";
	// Years are rounded to the nearest, unlike the smaller units, by adding half a year first:
	// 80000000 s is about 2.5 years and gives "3 years".
	return std::to_string((seconds + 31556952 / 2) / 31556952) + " years";
}

/* How old a row's time is; a time ahead of the clock by more than a skew
 * is said as what it is, not as an age. */
/* of a row: its own time stamp; else a time the host noted (the clock went
 * back since) */
std::string age(int64_t now, int64_t then, bool of_a_row = true)
{
	if (then > now) {
		int64_t ahead =
			then > INT64_MAX / 2 || now < INT64_MIN / 2 ? INT64_MAX : then - now;
		if (!of_a_row)
			return span(ahead) + " from now: the clock went back since";
		// Less than two minutes ahead counts as skew between clocks: 119 gives "in 119 s (a clock
		// ahead)", 120 gives "2 min ahead of the clock".
		if (ahead < 120)
			return "in " + std::to_string(ahead) + " s (a clock ahead)";
		return span(ahead) + " ahead of the clock";
	}
	int64_t seconds = then < INT64_MIN / 2 || now > INT64_MAX / 2 ? INT64_MAX : now - then;
	return span(seconds) + " ago";
}

/* texts from outside (names, paths, errors) need not be UTF-8: as the batches do */
std::string json_text(const std::string &text)
{
	std::string out;
	append_json_string(out, text);
	return out;
}

} // namespace

const backlog_reader *find_backlog_reader(const std::string &plugin)
{
	// The list has to stay in step with backlog_reader_names: a reader for another plug-in must be
	// added to both.
	for (const backlog_reader *reader : {&wifiscan_backlog})
		if (plugin == reader->plugin)
			return reader;
	return nullptr;
}

std::string backlog_reader_names() { return wifiscan_backlog.plugin; }

std::string instance_directory(const std::string &plugin, const std::string &instance)
{
	std::vector<std::string> folders = cache_directories_seen();
	// A held lock decides before any file time is looked at, and a holder whose process is unknown
	// (-1) counts too, hence the test against 0 and not for a positive number.
	for (const std::string &folder : folders)
		if (lock_holder(lock_path(folder, plugin, instance)) != 0)
			return folder;
	// The first folder is the answer when no folder has a cache file. front() needs the list to
	// have at least one entry.
	std::string newest = folders.front();
	struct timespec newest_time = {};
	for (const std::string &folder : folders) {
		struct stat st;
		if (stat(cache_path(folder, plugin, instance).c_str(), &st) != 0)
			continue;
		// Compares seconds, then nanoseconds, and strictly: of two files with the same time, the
		// one in the earlier folder is kept.
		if (st.st_mtim.tv_sec > newest_time.tv_sec ||
		    (st.st_mtim.tv_sec == newest_time.tv_sec &&
		     st.st_mtim.tv_nsec > newest_time.tv_nsec)) {
			newest = folder;
			newest_time = st.st_mtim;
		}
	}
	return newest;
}

instance_status read_instance_status(const ds_plugin &plugin, const plugin_functions &f,
				     const backlog_reader &reader, const instance_config &config,
				     const std::string &directory)
{
	instance_status s;
	s.plugin = plugin.name;
	s.instance = config.name();
	if (!is_file_name(config.name())) { /* as a run refuses it: no file of its own to read */
		s.fingerprint = s.error = "the name is no file name: a host cannot run it";
		return s;
	}
	// Read before the database is touched, so the holder and its failures are reported even when
	// the database cannot be opened.
	s.holder = lock_holder(lock_path(directory, plugin.name, config.name()), &s.failing_since,
			       &s.failure, &s.sending_to, &s.held_by_rate);
	s.dead_letter_file = config.settings.dead_letter_file();
	if (!s.dead_letter_file.empty()) {
		set_aside_tally tally = count_set_aside(s.dead_letter_file, config.name());
		s.set_aside = tally.batches;
		s.torn_lines = tally.torn;
	}
	// block() is not a const method, hence the cast. The same options block serves the database
	// path and the filter of the counts below.
	const ds_config *block = const_cast<instance_config &>(config).block();
	s.database = reader.database(block);
	// The calls through f below have no null check of their own, so this test must stay ahead of
	// them. The database path is already set, as it needs only the reader.
	if (!f.complete()) {
		s.error = "the plug-in does not export the functions the status reads";
		return s;
	}
	// Must be in place before the plug-in's functions run: its last message becomes the reason in
	// the error texts below.
	quiet_messages quiet;

	/* the ID cache file, only read */
	std::string cache = cache_path(directory, plugin.name, config.name());
	s.cache_file = cache;
	s.in_service_folder = directory != cache_directory;
	struct stat st;
	bool cache_exists = stat(cache.c_str(), &st) == 0;
	uint64_t stored_id = 0, stored_last = 0;
	std::string cache_error;
	// A cache file problem is kept in cache_error instead of ending the reading, so the database
	// is still looked at and its rows counted.
	if (cache_exists && !S_ISREG(st.st_mode)) {
		cache_error = "cache file " + cache + " is not a regular file";
	} else if (cache_exists) {
		if (f.read_id_cache(cache.c_str(), &stored_id, &stored_last) == 0) {
			s.has_cache = true;
			s.cache_database_id = stored_id;
		} else {
			// A file that is too short gets its own explanation; the plug-in's message is used
			// when the size is not the reason.
			cache_error = short_cache_file(cache, reader.cache_record_size);
			if (cache_error.empty())
				cache_error =
					"cache file " + cache + " is unreadable: " + quiet.last;
		}
	}

	/* the database, read-only */
	struct stat db_st;
	if (stat(s.database.c_str(), &db_st) != 0) {
		// Only a path that does not exist sets the flag; another failure of stat, such as a folder
		// that may not be searched, leaves it false.
		s.database_missing = errno == ENOENT;
		s.fingerprint = s.error = "database missing: " + std::string(std::strerror(errno));
		return s;
	}
	if (!S_ISREG(db_st.st_mode)) { /* a FIFO would block the open */
		s.fingerprint = s.error = "database is not a regular file";
		return s;
	}
	owned_connection db(f.open_db(s.database.c_str(), SQLITE_OPEN_READONLY));
	if (!db) {
		s.fingerprint = s.error = "database cannot be opened: " + quiet.last;
		return s;
	}
	s.database_id = f.get_db_id(db.get());
	// A database ID of 0 means that none could be read. The WAL explanation is tried first,
	// because it names the folder that cannot be written, which SQLite's error would not.
	std::string unreadable_wal = s.database_id == 0 ? wal_files_missing(s.database) : "";
	if (!unreadable_wal.empty()) {
		s.fingerprint = s.error = unreadable_wal;
		return s;
	}
	if (s.database_id == 0) {
		// The four known codes get the operator's wording; otherwise the plug-in's last message is
		// used, and without one the metadata is reported as absent.
		int code = sqlite3_errcode(db.get());
		s.fingerprint = s.error =
			(code == SQLITE_BUSY || code == SQLITE_NOTADB || code == SQLITE_LOCKED ||
			 code == SQLITE_CORRUPT)
				? database_error(db.get())
			: quiet.last.empty() ? "no fingerprint (no metadata table, or no row in it)"
					     : "no fingerprint: " + quiet.last;
		return s;
	}
	if (!cache_error.empty())
		s.fingerprint = s.error = cache_error;
	else if (!cache_exists)
		s.fingerprint = "no cache file yet";
	else if (stored_id == s.database_id)
		s.fingerprint = "same";
	else
		s.fingerprint = "replaced (the next run starts over)";
	bool same = cache_exists && cache_error.empty() && stored_id == s.database_id;
	// A stored row ID means something only under the same database ID. If the cache file holds row
	// 5000 for database 7 and the database is now 9, this is 0, and the count below covers all
	// matching rows, as a run that starts over would send them.
	s.last_confirmed = same ? static_cast<int64_t>(stored_last) : 0;

	if (!reader.highest_id(db.get(), &s.highest_id) ||
	    !read_waiting(reader, db.get(), f, block, s.last_confirmed, &s)) {
		s.error = database_error(db.get());
		return s;
	}
	// The rows may have been counted and this still be false: a cache file error is already in
	// s.error, and the count then started from 0.
	s.readable = cache_error.empty();
	return s;
}

backlog read_backlog(const plugin_functions &f, const backlog_reader *reader,
		     const instance_config &config, int64_t count_after, int64_t oldest_after)
{
	backlog b;
	if (!f.complete() || !reader)
		return b;
	quiet_messages quiet;
	const ds_config *block = const_cast<instance_config &>(config).block();
	owned_connection db(f.open_db(reader->database(block).c_str(), SQLITE_OPEN_READONLY));
	if (!db)
		return b;
	/* one snapshot for the highest ID and the count: a row added between
	 * them would be counted again by the next refresh (closing the
	 * connection ends it) */
	sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
	// Read into locals and copied at the end, so a failure halfway returns the untouched defaults,
	// with a count of -1, and not a mix of old and new values.
	int64_t highest = -1, count = -1, oldest = 0;
	if (!reader->highest_id(db.get(), &highest) ||
	    !reader->count_waiting(db.get(), f, block, count_after, &count) ||
	    !reader->waiting_time(db.get(), f, block, oldest_after, false, &oldest))
		return b;
	b.highest_id = highest;
	b.count = count;
	b.oldest_time = oldest;
	return b;
}

bool older_than_its_progress(const instance_status &s)
{
	// With 900 confirmed and 700 as the highest row, new rows 701 to 900 would be taken as
	// delivered. The IDs must match, since in a replaced database the comparison means nothing.
	return s.readable && s.has_cache && s.database_id == s.cache_database_id &&
	       s.last_confirmed >= 0 && s.highest_id < s.last_confirmed;
}

std::string status_text(const instance_status &s, int64_t now)
{
	std::string out = "instance " + s.instance + " (plug-in " + s.plugin + ")\n";
	auto line = [&out](const char *label, const std::string &value) {
		char head[24];
		// Two spaces and a label padded to 16 put the values in column 19; a label longer than 21
		// characters would be cut by the buffer.
		std::snprintf(head, sizeof(head), "  %-16s", label);
		out += head + value + "\n";
	};
	line("database", s.database);
	if (s.in_service_folder)
		line("cache file", s.cache_file + " (the service's " +
					   cache_path(cache_directory, s.plugin, s.instance) + ")");
	std::string fingerprint = s.fingerprint;
	if (s.database_id)
		fingerprint +=
			" (database ID " + std::to_string(s.database_id) +
			(s.has_cache ? ", cache file " + std::to_string(s.cache_database_id) : "") +
			")";
	line("fingerprint", fingerprint);
	if (s.last_confirmed >= 0)
		line("last confirmed", std::to_string(s.last_confirmed));
	// The count is shown even when readable is false, for example after a cache file error, as
	// long as it was made.
	if (s.readable || s.waiting >= 0) {
		std::string highest = s.highest_id < 0 ? "none" : std::to_string(s.highest_id);
		if (older_than_its_progress(s))
			highest += " (below the last confirmed: older than the progress, restored "
				   "from a copy? new rows up to " +
				   std::to_string(s.last_confirmed) +
				   " are taken as delivered; removing the cache file starts over)";
		line("highest row ID", highest);
		std::string waiting = std::to_string(s.waiting);
		if (s.waiting > 0)
			waiting += " (oldest " + age(now, s.oldest_time) + ", newest " +
				   age(now, s.newest_time) + ")";
		line("rows waiting", waiting);
	}
	line("run by", s.holder > 0   ? "process " + std::to_string(s.holder)
		       : s.holder < 0 ? "another process"
				      : "no host");
	// The host noted this time itself, so one ahead of now is worded as a clock that went back,
	// not as a row from the future.
	if (s.failing_since > 0)
		line("failing since", age(now, s.failing_since, false) + ": " + s.failure);
	if (!s.sending_to.empty())
		line("sending to", s.sending_to);
	if (s.held_by_rate > 0)
		line("delivering", "held by its rate of " + std::to_string(s.held_by_rate) +
					   " rows/s (--max-rate)");
	if (!s.dead_letter_file.empty())
		line("set aside",
		     describe_set_aside({s.set_aside, s.torn_lines}, s.dead_letter_file));
	// Failures that also serve as the fingerprint are stored in both fields with the same text,
	// and this keeps them from being printed twice.
	if (!s.error.empty() && s.error != s.fingerprint)
		line("error", s.error);
	return out;
}

std::string status_json(const instance_status &s, int64_t now, const std::string &more)
{
	// Each caller passes its own test for a known value, since the unknown marks differ: 0 for the
	// holder, -1 for the counts. Unknown becomes null, so a reader can tell it from a real 0.
	auto number = [](int64_t value, bool known) {
		return known ? std::to_string(value) : std::string("null");
	};
	// The ages are signed: a row stamped 1030 at a now of 1000 gives -30. The set_aside members
	// are null without a dead-letter file and 0 when there is one with nothing of this instance.
	// more goes in unescaped before the closing brace, so it must be valid JSON members already.
	std::string out =
		"{\"plugin\":" + json_text(s.plugin) + ",\"instance\":" + json_text(s.instance) +
		",\"database\":" + json_text(s.database) + ",\"cache_file\":" +
		(s.cache_file.empty() ? std::string("null") : json_text(s.cache_file)) +
		",\"fingerprint\":" + json_text(s.fingerprint) +
		",\"database_id\":" + number(static_cast<int64_t>(s.database_id), s.database_id) +
		",\"cache_database_id\":" +
		number(static_cast<int64_t>(s.cache_database_id), s.has_cache) +
		",\"last_confirmed\":" + number(s.last_confirmed, s.last_confirmed >= 0) +
		",\"highest_id\":" + number(s.highest_id, s.highest_id >= 0) +
		",\"older_than_progress\":" + (older_than_its_progress(s) ? "true" : "false") +
		",\"waiting\":" + number(s.waiting, s.waiting >= 0) +
		",\"oldest_waiting_age_s\":" + number(now - s.oldest_time, s.waiting > 0) +
		",\"newest_waiting_age_s\":" + number(now - s.newest_time, s.waiting > 0) +
		",\"held_by\":" + number(s.holder, s.holder != 0) +
		",\"failing_since\":" + number(s.failing_since, s.failing_since > 0) +
		",\"last_failure\":" +
		(s.failing_since > 0 ? json_text(s.failure) : std::string("null")) +
		",\"sending_to\":" +
		(s.sending_to.empty() ? std::string("null") : json_text(s.sending_to)) +
		",\"held_by_rate\":" + number(s.held_by_rate, s.held_by_rate > 0) +
		",\"set_aside\":" + number(s.set_aside, !s.dead_letter_file.empty()) +
		",\"set_aside_torn_lines\":" + number(s.torn_lines, !s.dead_letter_file.empty()) +
		",\"readable\":" + (s.readable ? "true" : "false") +
		",\"error\":" + (s.error.empty() ? std::string("null") : json_text(s.error)) +
		more + "}";
	return out;
}

} // namespace ds_host
