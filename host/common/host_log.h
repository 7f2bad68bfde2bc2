// The logging calls as ds-host sees them: it supplies _log and
// _log_with_count itself (an executable's symbols come first for a plug-in
// it loads), notes each message, and passes it on to the logging library.
#pragma once

#include <functional>

namespace ds_host {

struct log_hooks {
	// Told of every message first (level, text with its newline).
	std::function<void(int, const char *)> note;
	// Runs before anything is written to standard error (a progress line
	// clears itself).
	std::function<void()> before_output;
	// Messages are noted but not written (ds-host status reads quietly).
	bool silent = false;
};

log_hooks &hooks();

// A line of ds-host's own on standard error, after before_output.
void host_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace ds_host
