// The logging calls as ds-host sees them: it supplies _log and
// _log_with_count itself (an executable's symbols come first for a plug-in
// it loads), notes each message, and passes it on to the logging library.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

namespace ds_host {

struct log_hooks {
	// Told of every message first (level, text with its newline).
	std::function<void(int, const char *)> note;
	// Runs before anything is written to standard error (a progress line
	// clears itself).
	std::function<void()> before_output;
	// Whether a message of _log (not of _log_with_count, whose repeats the
	// logging library counts) is written: false withholds a repeat.
	std::function<bool(int, const char *)> shown;
	// Messages are noted but not written (ds-host status reads quietly).
	bool silent = false;
};

log_hooks &hooks();

// While it lives, messages are noted but not written (ds-host status, the
// host's own reads through the plug-in's functions); last holds the text of
// the last failure, without its newline.
struct quiet_messages {
	quiet_messages(const quiet_messages &) = delete;
	quiet_messages &operator=(const quiet_messages &) = delete;
	std::string last;
	log_hooks saved;
	quiet_messages()
	{
		saved = hooks();
		hooks().silent = true;
		hooks().note = [this](int level, const char *text) {
			if (level >= 4) {
				last = text;
				while (!last.empty() && last.back() == '\n')
					last.pop_back();
			}
		};
	}
	~quiet_messages() { hooks() = saved; }
};

// Where messages go once the host runs: the logging library, which writes
// them on standard error (with time stamps unless standard error is the
// journal's, which stamps them itself), or syslog (facility daemon, ident
// ds-host). The threshold is the logging library's (log_threshold.h).
void log_to_syslog();
void stamp_log_lines();

// A message as it may reach a terminal or a log: control characters (ESC
// among them) escaped, its final newline kept.
std::string printable(const char *text);

// The whole text of a printf format, however long.
std::string formatted(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// A line of ds-host's own on standard error, after before_output, printable.
void host_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same for a line that says something failed: at err in syslog.
void host_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace ds_host
