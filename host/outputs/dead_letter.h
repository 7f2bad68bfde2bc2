// The dead-letter file: where a batch the peer refused for good is set
// aside, so that the instance goes on with the rows after it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// One batch set aside, as its record in the file holds it.
struct set_aside_record {
	std::string line; /* the whole record, without its newline */
	std::string time; /* when it was set aside */
	std::string key;  /* the batch's key, as it went the first time */
	std::string reason;
	std::string batch; /* the batch's line as the output was given it, with its newline */
	size_t rows = 0;
};

// The instance's records in the file at path, in the file's order (torn
// lines and other instances' records left out); none when there is no file.
// false, and *error, when it cannot be read.
bool read_set_aside(const std::string &path, const std::string &instance,
		    std::vector<set_aside_record> *records, std::string *error);

// Takes one record (its line) out of the file at path: the rest, torn
// lines and all, written beside it, synced and renamed over it, the folder
// synced, under the lock the appenders take. A kill leaves the file as it
// was or without that record. Why it cannot, or "" (also when the record
// is no longer there).
std::string remove_set_aside(const std::string &path, const std::string &line);

} // namespace ds_host
