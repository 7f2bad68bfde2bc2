// One host at a time per instance: an exclusive lock on a file beside the
// instance's ID cache file, held for the life of the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "host/common/owned_fd.h"

namespace ds_host {

class instance_lock {
public:
	instance_lock() = default;
	instance_lock(const instance_lock &) = delete;
	instance_lock &operator=(const instance_lock &) = delete;
	/* a reload hands an instance's lock to its successor */
	instance_lock(instance_lock &&) = default;
	instance_lock &operator=(instance_lock &&) = default;

	// Takes the lock at path (created when missing) and writes this
	// process's ID into it. false when another process holds it: *holder
	// is then its process ID (0 when unknown); or when the file cannot be
	// opened: *error says why.
	bool take(const std::string &path, pid_t *holder, std::string *error);

	// Notes in the lock file, after the process ID, since when the
	// instance's deliveries fail and the last failure (since 0: they do
	// not), for ds-host status.
	void note_failure(int64_t since, const std::string &text);

private:
	owned_fd fd_;
};

// Who holds the lock at path, without taking or creating it: a process ID,
// -1 when its ID is unknown, 0 when nobody does (or there is no such file).
// failing_since and failure, when given: what the holder noted (0 and "").
pid_t lock_holder(const std::string &path, int64_t *failing_since = nullptr,
		  std::string *failure = nullptr);

} // namespace ds_host
