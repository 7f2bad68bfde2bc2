// ds-host reload: the running host of a configuration file or an instance
// told to read its file again, and what came of it.
#pragma once

#include <string>

namespace ds_host {

// Finds the host (the holders of the lock files in directory, each with its
// reload outcome file), sends it SIGHUP and waits, at most timeout_ms, for
// a reload that began after it. Exactly one of config_file and name is
// given. Prints the host's line; the exit status (exit_done: reloaded).
int reload_running_host(const std::string &directory, const std::string &config_file,
			const std::string &name, long timeout_ms = 60000);

} // namespace ds_host
