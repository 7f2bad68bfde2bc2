// The dead-letter file: where a batch the peer refused for good is set
// aside, so that the instance goes on with the rows after it.
#pragma once

#include <string>

namespace ds_host {

// Appends one line of JSON, {"time": ..., "instance": ..., "key": ...,
// "reason": ..., "batch": <the batch>}, to the file at path and syncs it
// (and its folder, when the append made the file); why it cannot, or "".
// Only then may the batch be committed. Each record starts on a line of its
// own, and a failed append leaves nothing of it behind.
std::string set_aside(const std::string &path, const std::string &instance, const std::string &key,
		      const std::string &reason, const std::string &batch_line);

// What the file at path holds (nothing when there is no file, or it is no
// regular file): the instance's batches, and the lines of the whole file
// that are no record (torn by a crash during an append, or not ours).
struct set_aside_tally {
	long batches = 0;
	long torn = 0;
};
set_aside_tally count_set_aside(const std::string &path, const std::string &instance);

// "N refused batches in 'path'", and ", M torn lines" when there are some.
std::string describe_set_aside(const set_aside_tally &tally, const std::string &path);

} // namespace ds_host
