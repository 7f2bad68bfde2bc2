// The dead-letter file: where a batch the peer refused for good is set
// aside, so that the instance goes on with the rows after it.
#pragma once

#include <string>

namespace ds_host {

// Appends one line of JSON, {"time": ..., "instance": ..., "key": ...,
// "reason": ..., "batch": <the batch>}, to the file at path and syncs it;
// why it cannot, or "". Only then may the batch be committed.
std::string set_aside(const std::string &path, const std::string &instance, const std::string &key,
		      const std::string &reason, const std::string &batch_line);

// How many batches of the instance the file at path holds (0 when there is
// no file).
long set_aside_count(const std::string &path, const std::string &instance);

} // namespace ds_host
