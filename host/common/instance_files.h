// The files of an instance in the cache directory, named in one place: the
// plug-in's ID cache file "<plugin>_<name>" and the host's lock and notes
// beside it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ds_host {

constexpr char cache_directory[] = "/var/run/ds";

// The folder the packaged service's unit binds onto the cache directory in
// the service's own mount namespace (its StateDirectory=): outside the
// service, the service's instances have their files there.
constexpr char service_state_directory[] = "/var/lib/ds-host";

// Where the cache directory is outside this process's mount namespace: the
// service's state folder ($STATE_DIRECTORY, which systemd sets, else the
// packaged one) when the cache directory here is that folder bound onto it,
// as inside the service; "" when it is no other folder's.
std::string cache_directory_bound_from();

// The folders an instance's files may be in, seen from here: the cache
// directory, then the service's state folder when that is another folder
// here (outside the service's namespace).
std::vector<std::string> cache_directories_seen();

// A path in the cache directory as an operator outside the service finds
// it: "PATH (OUTSIDE outside the service)" when the cache directory is bound
// from another folder, else PATH.
std::string shown_cache_path(const std::string &path);

// Whether an instance name can name the instance's files in the cache
// directory: not empty, not "." or "..", no "/".
bool is_file_name(const std::string &instance);

// The ID cache file of an instance of a plug-in.
std::string cache_path(const std::string &directory, const std::string &plugin,
		       const std::string &instance);

// The lock file of an instance of a plug-in, beside its ID cache file.
std::string lock_path(const std::string &directory, const std::string &plugin,
		      const std::string &instance);

// Which parts of a batch cut into parts were delivered, beside the lock
// file, until the plug-in's confirmation of the batch is saved.
std::string cut_path(const std::string &directory, const std::string &plugin,
		     const std::string &instance);

// When the ID cache file at path holds fewer bytes than one record of
// record_size (a plug-in refuses such a file at every start): what it holds
// and the way out, for an operator. Empty for any other file, or none.
std::string short_cache_file(const std::string &path, size_t record_size);

// Room for an instance name in the names of its files in the directory.
size_t instance_name_room(const std::string &directory, const std::string &plugin);

} // namespace ds_host
