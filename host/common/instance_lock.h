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
	// Notes which of its output's targets the instance sends to, when it
	// has several ("" when it has one).
	void note_target(const std::string &target);
	// Notes that its deliveries wait for its rate of that many rows a
	// second (0: they do not).
	void note_held_by_rate(long rows_per_second);

private:
	void write_notes();

	owned_fd fd_;
	int64_t failing_since_ = 0;
	std::string failure_, target_;
	long held_by_rate_ = 0;
	std::string written_; /* the notes as last written */
};

// Who holds the lock at path, without taking or creating it: a process ID,
// -1 when its ID is unknown, 0 when nobody does (or there is no such file).
// failing_since and failure, when given: what the holder noted (0 and "").
// target: which of several targets the holder noted it sends to ("").
// held_by_rate: the rate the holder noted its deliveries wait for (0).
pid_t lock_holder(const std::string &path, int64_t *failing_since = nullptr,
		  std::string *failure = nullptr, std::string *target = nullptr,
		  long *held_by_rate = nullptr);

} // namespace ds_host
