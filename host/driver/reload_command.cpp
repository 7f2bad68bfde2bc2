#include "host/driver/reload_command.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "host/common/host_log.h"
#include "host/common/instance_lock.h"
#include "host/common/reload_outcome.h"
#include "host/common/text.h"
#include "host/config/command_line.h"

namespace ds_host {

namespace {

/* The hosts running now: whoever holds a lock file in the directory. A
 * process ID alone could be another program's by now; a held lock cannot. */
std::set<pid_t> running_hosts(const std::string &directory, std::string *error)
{
	std::set<pid_t> hosts;
	DIR *listing = opendir(directory.c_str());
	if (!listing) {
		*error = "cannot read " + directory + ": " + std::strerror(errno);
		return hosts;
	}
	while (struct dirent *entry = readdir(listing)) {
		std::string name = entry->d_name;
		if (name.size() > 6 && name[0] == '.' &&
		    name.compare(name.size() - 5, 5, ".lock") == 0) {
			pid_t holder = lock_holder(directory + "/" + name);
			if (holder > 0)
				hosts.insert(holder);
		}
	}
	closedir(listing);
	return hosts;
}

bool ended(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

/* One host: signalled, then its outcome file read until it tells of a
 * reload that began after the signal. SIGHUPs that come together make one
 * reload, which then reads the file as it is after the signal. */
int reload_one(const std::string &directory, pid_t pid, long timeout_ms)
{
	std::string path = outcome_path(directory, pid);
	int64_t asked = monotonic_ns();
	if (kill(pid, SIGHUP) != 0) {
		host_message("ds-host: cannot signal the host (process %d): %s\n",
			     static_cast<int>(pid), std::strerror(errno));
		return exit_failed;
	}
	int64_t give_up = asked + static_cast<int64_t>(timeout_ms) * 1000000;
	reload_outcome outcome;
	for (;;) {
		if (read_outcome(path, &outcome) && outcome.started_ns >= asked &&
		    outcome.result != reload_result::none)
			break;
		if (ended(pid)) {
			host_message("ds-host: the host (process %d) ended before it reloaded\n",
				     static_cast<int>(pid));
			return exit_failed;
		}
		if (monotonic_ns() > give_up) {
			host_message("ds-host: the host (process %d) did not reload within %ld s "
				     "(busy in a delivery? its log says more)\n",
				     static_cast<int>(pid), timeout_ms / 1000);
			return exit_failed;
		}
		usleep(20000);
	}
	if (outcome.result == reload_result::reloaded) {
		std::printf("%s\n", outcome.line.c_str());
		return exit_done;
	}
	host_message("%s\n", outcome.line.c_str());
	return exit_failed;
}

} // namespace

int reload_running_host(const std::string &directory, const std::string &config_file,
			const std::string &name, long timeout_ms)
{
	/* the outcomes of hosts that ended without removing theirs (killed):
	 * tidied here, not at a host's start, which touches nothing of another's */
	remove_ended_hosts_outcomes(directory);
	std::string error;
	std::set<pid_t> running = running_hosts(directory, &error);
	std::string wanted = config_file.empty() ? "" : absolute_path(config_file);
	std::vector<pid_t> chosen;
	for (pid_t pid : running) {
		reload_outcome outcome;
		if (!read_outcome(outcome_path(directory, pid), &outcome))
			continue; /* a host too old to tell */
		bool runs = !wanted.empty()
				    ? outcome.config == wanted
				    : std::find(outcome.instances.begin(), outcome.instances.end(),
						name) != outcome.instances.end();
		if (runs)
			chosen.push_back(pid);
	}
	if (chosen.empty()) {
		std::string what = !wanted.empty() ? "the configuration file " + one_line(wanted)
						   : "the instance '" + one_line(name) + "'";
		host_message("ds-host: no host runs %s%s%s\n", what.c_str(),
			     error.empty() ? "" : ": ", error.c_str());
		return exit_failed;
	}
	int status = exit_done;
	for (pid_t pid : chosen) /* one, unless several hosts share a file */
		if (reload_one(directory, pid, timeout_ms) != exit_done)
			status = exit_failed;
	return status;
}

} // namespace ds_host
