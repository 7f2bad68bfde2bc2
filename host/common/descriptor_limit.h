// The descriptors a host of many instances needs: each holds its lock, its
// database (with its journal or WAL and index), an output's connection or
// file, and the ID cache file while it is written.
#pragma once

#include <cstddef>
#include <string>

namespace ds_host {

// About how many descriptors a host of this many instances may hold at once.
size_t descriptors_needed(size_t instances);

// Raises the soft limit of open files to the hard one; a line for the log
// when even that is below what the instances may need, else "".
std::string raise_descriptor_limit(size_t instances);

} // namespace ds_host
