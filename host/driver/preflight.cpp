#include "host/driver/preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/common/instance_files.h"
#include "host/common/owned_fd.h"
#include "host/driver/plugin_host.h"
#include "host/watch/instance_status.h"

namespace ds_host {

namespace {

std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

/* Why a directory cannot take new files, or "". */
std::string unwritable_directory(const std::string &directory)
{
	struct stat st;
	if (stat(directory.c_str(), &st) != 0)
		return "the directory '" + directory + "' does not exist";
	if (!S_ISDIR(st.st_mode))
		return "'" + directory + "' is not a directory";
	if (access(directory.c_str(), W_OK | X_OK) != 0)
		return "the directory '" + directory + "' is not writable: " + std::strerror(errno);
	return {};
}

/* The cache directory takes the instances' files: it is writable, or can be made. */
std::string cache_directory_problem()
{
	struct stat st;
	if (stat(cache_directory, &st) == 0)
		return unwritable_directory(cache_directory);
	std::string parent = directory_of(cache_directory);
	std::string why = unwritable_directory(parent);
	return why.empty() ? ""
			   : "the cache directory " + std::string(cache_directory) +
				     " is missing and cannot be made: " + why;
}

bool url_has_user(const std::string &url)
{
	size_t scheme = url.find("://");
	size_t from = scheme == std::string::npos ? 0 : scheme + 3;
	size_t at = url.find('@', from);
	return at != std::string::npos && at < url.find('/', from);
}

void check_output(const instance_config &c, std::vector<std::string> *problems)
{
	const std::string prefix = "instance '" + c.name() + "': ";
	if (!c.output.kind)
		return;
	const std::string key = c.output.kind->config_key;
	if (key == "output_file") {
		struct stat st;
		if (stat(c.output.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			problems->push_back(prefix + "the output file '" + c.output.target +
					    "' is a directory");
		else if (std::string why = unwritable_directory(directory_of(c.output.target));
			 !why.empty())
			problems->push_back(prefix + "output file: " + why);
	} else if (key == "mqtt") {
		/* the files named by settings were read when they were taken */
		if (url_has_user(c.output.target) &&
		    c.settings.text("--mqtt-password-file").empty() &&
		    !std::getenv("DS_MQTT_PASSWORD"))
			problems->push_back(prefix +
					    "the MQTT URL names a user, but no password is "
					    "set (DS_MQTT_PASSWORD or --mqtt-password-file)");
	}
}

} // namespace

preflight_findings preflight(const ds_plugin &plugin,
			     const std::vector<std::unique_ptr<instance_config>> &configs,
			     bool with_databases)
{
	preflight_findings found;
	std::string cache = cache_directory_problem();
	if (!cache.empty())
		found.problems.push_back(cache);
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	plugin_functions functions = find_plugin_functions();
	for (const auto &c : configs) {
		const std::string prefix = "instance '" + c->name() + "': ";
		if (!is_file_name(c->name())) {
			found.problems.push_back(prefix +
						 "the name is no file name (empty, '.', '..' "
						 "or with a '/')");
			continue;
		}
		check_output(*c, &found.problems);
		if (!reader)
			continue;
		std::vector<std::string> lines;
		reader->warnings(c->block(), &lines);
		for (const std::string &line : lines)
			found.warnings.push_back(prefix + line);
		if (!with_databases)
			continue;
		instance_status s =
			read_instance_status(plugin, functions, *reader, *c, cache_directory);
		if (!s.error.empty()) {
			std::string line = prefix + "database '" + s.database + "': " + s.error;
			if (s.error.rfind("cache file", 0) == 0)
				found.warnings.push_back(prefix + s.error);
			else
				found.problems.push_back(line);
		}
	}
	return found;
}

} // namespace ds_host
