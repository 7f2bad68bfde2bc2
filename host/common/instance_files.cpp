/*
 * Builds and checks the names of an instance's files. cache_path and lock_path share the stem made
 * of plug-in and instance, and instance_name_room measures the lock's name, the longer one, to
 * tell how many bytes are left for the instance.
 */
#include "host/common/instance_files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ds_host {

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

std::string short_cache_file(const std::string &path, size_t record_size)
{
	struct stat st;
	// A file of exactly record_size bytes passes; an empty one is short.
	if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
	    static_cast<unsigned long long>(st.st_size) >= record_size)
		return {};
	return "cache file " + path + " is short (" + std::to_string(st.st_size) + " bytes of " +
	       std::to_string(record_size) +
	       "): removing it starts the instance over, every row delivered again";
}

size_t instance_name_room(const std::string &directory, const std::string &plugin)
{
	long name_max = pathconf(directory.c_str(), _PC_NAME_MAX);
	// pathconf gives -1 on failure and also when there is no limit.
	if (name_max <= 0)
		name_max = NAME_MAX;
	/* the longer of the two: ".<plugin>_<name>.lock" */
	size_t used = lock_path("", plugin, "").size() - 1;
	// For the plug-in "wifi", ".wifi_.lock" takes 11 bytes, so a limit of 255 leaves 244. A
	// plug-in name that fills the limit gives 0 instead of wrapping round.
	return static_cast<size_t>(name_max) > used ? static_cast<size_t>(name_max) - used : 0;
}

} // namespace ds_host
