// What a running host's reloads came to, for ds-host reload: a small file
// of the host's own beside the lock files, replaced by rename at every
// reload, so that a reader finds either the last outcome or the one before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ds_host {

enum class reload_result { none, reloaded, incomplete, refused, nothing_to_reload };

struct reload_outcome {
	std::string config; /* the host's configuration file (absolute_path), "" without one */
	std::vector<std::string> instances; /* the names it runs */
	uint64_t reloads = 0;               /* reloads done since the start */
	int64_t started_ns = 0;             /* when the last began, on the monotonic clock */
	reload_result result = reload_result::none;
	std::string line; /* what the host logged of it, one line */
};

// ".ds-host-<pid>.reload" in directory: no instance's file has such a name.
std::string outcome_path(const std::string &directory, pid_t pid);

// ".ds-host-<pid>.lock" in directory: held by a host of a configuration
// file for its life, so that ds-host reload finds it also while it runs no
// instance (and holds no instance's lock).
std::string host_lock_path(const std::string &directory, pid_t pid);

// Written beside and renamed over outcome_path of this process; false
// when it cannot be (ds-host reload then finds no host).
bool write_outcome(const std::string &directory, const reload_outcome &outcome);

// The outcome and lock files of hosts that ended without removing theirs (killed).
void remove_ended_hosts_outcomes(const std::string &directory);

// false when there is no such file or it is none of ours.
bool read_outcome(const std::string &path, reload_outcome *outcome);

// A configuration file's path as the host and ds-host reload both name it:
// resolved (links, "..") where it exists, else made absolute.
std::string absolute_path(const std::string &path);

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine.
int64_t monotonic_ns();

} // namespace ds_host
