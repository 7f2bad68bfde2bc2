// The files of an instance in the cache directory, named in one place: the
// plug-in's ID cache file "<plugin>_<name>" and the host's lock beside it.
#pragma once

#include <cstddef>
#include <string>

namespace ds_host {

constexpr char cache_directory[] = "/var/run/ds";

// Whether an instance name can name the instance's files in the cache
// directory: not empty, not "." or "..", no "/".
bool is_file_name(const std::string &instance);

// The ID cache file of an instance of a plug-in.
std::string cache_path(const std::string &directory, const std::string &plugin,
		       const std::string &instance);

// The lock file of an instance of a plug-in, beside its ID cache file.
std::string lock_path(const std::string &directory, const std::string &plugin,
		      const std::string &instance);

// When the ID cache file at path holds fewer bytes than one record of
// record_size (a plug-in refuses such a file at every start): what it holds
// and the way out, for an operator. Empty for any other file, or none.
std::string short_cache_file(const std::string &path, size_t record_size);

// Room for an instance name in the names of its files in the directory.
size_t instance_name_room(const std::string &directory, const std::string &plugin);

} // namespace ds_host
