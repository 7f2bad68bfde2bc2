/*
 * Builds the names of an instance's files and works out where their folder is seen from inside and
 * outside the service. Folders are compared by what stat reports, not by spelling, since a folder
 * bound onto another has two paths. The path builders only join strings, so an instance name has
 * to pass is_file_name first. instance_name_room measures the lock's name through lock_path and so
 * follows a change to it.
 */
#include "host/common/instance_files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ds_host {

namespace {

// Device and inode together identify a folder, so bind mounts and links to it count as the same.
// False when either path cannot be examined; checking the type of a is enough, as equal inodes
// mean one object.
bool same_folder(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
	       sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/* systemd's STATE_DIRECTORY lists the unit's state folders, ':' between them */
std::string state_directory()
{
	const char *given = std::getenv("STATE_DIRECTORY");
	// Of "/a:/b" only "/a" is used; an unset, empty or relative value falls back to the packaged
	// folder.
	std::string first = given ? std::string(given).substr(0, std::string(given).find(':')) : "";
	return first.empty() || first[0] != '/' ? service_state_directory : first;
}

} // namespace

std::string cache_directory_bound_from()
{
	std::string state = state_directory();
	// Equal text is ruled out first: the cache directory would match itself and seem bound from
	// elsewhere.
	return state != cache_directory && same_folder(state, cache_directory) ? state : "";
}

std::vector<std::string> cache_directories_seen()
{
	std::vector<std::string> folders{cache_directory};
	struct stat st;
	if (stat(service_state_directory, &st) == 0 && S_ISDIR(st.st_mode) &&
	    !same_folder(service_state_directory, cache_directory))
		folders.push_back(service_state_directory);
	return folders;
}

std::string shown_cache_path(const std::string &path)
{
	std::string outside = cache_directory_bound_from();
	std::string folder = std::string(cache_directory) + "/";
	if (outside.empty() || path.compare(0, folder.size(), folder) != 0)
		return path;
	return path + " (" + outside + "/" + path.substr(folder.size()) + " outside the service)";
}

bool is_file_name(const std::string &instance)
{
	return !instance.empty() && instance != "." && instance != ".." &&
	       instance.find('/') == std::string::npos;
}

std::string cache_path(const std::string &directory, const std::string &plugin,
		       const std::string &instance)
{
	return directory + "/" + plugin + "_" + instance;
}

std::string lock_path(const std::string &directory, const std::string &plugin,
		      const std::string &instance)
{
	/* a leading dot: no instance's cache file ("<plugin>_<name>") can have this name */
	return directory + "/." + plugin + "_" + instance + ".lock";
}

std::string cut_path(const std::string &directory, const std::string &plugin,
		     const std::string &instance)
{
	/* with its temporary file ("...cut~") no longer than the lock's name */
	return directory + "/." + plugin + "_" + instance + ".cut";
}

std::string short_cache_file(const std::string &path, size_t record_size)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
	    static_cast<unsigned long long>(st.st_size) >= record_size)
		return {};
	return "cache file " + shown_cache_path(path) + " is short (" + std::to_string(st.st_size) +
	       " bytes of " + std::to_string(record_size) +
	       "): removing it starts the instance over, every row delivered again";
}

size_t instance_name_room(const std::string &directory, const std::string &plugin)
{
	long name_max = pathconf(directory.c_str(), _PC_NAME_MAX);
	if (name_max <= 0)
		name_max = NAME_MAX;
	/* the longer of the two: ".<plugin>_<name>.lock" */
	size_t used = lock_path("", plugin, "").size() - 1;
	// Plug-in "abc" uses 10 bytes (".abc_.lock"), so a limit of 255 leaves 245. The comparison
	// keeps the unsigned subtraction from wrapping round.
	return static_cast<size_t>(name_max) > used ? static_cast<size_t>(name_max) - used : 0;
}

} // namespace ds_host
