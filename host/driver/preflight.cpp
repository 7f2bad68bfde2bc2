#include "host/driver/preflight.h"

#include <sys/stat.h>

#include "host/common/file_checks.h"
#include "host/common/instance_files.h"
#include "host/driver/plugin_host.h"
#include "host/outputs/dead_letter.h"
#include "host/watch/instance_status.h"

namespace ds_host {

namespace {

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

} // namespace

preflight_findings preflight(const ds_plugin &plugin,
			     const std::vector<std::unique_ptr<instance_config>> &configs,
			     bool with_databases, bool missing_awaited)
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
		const output_choice &output = c->settings.output;
		if (output.kind && output.kind->preflight)
			for (const std::string &target : output.targets()) {
				std::string why =
					output.kind->preflight(target, c->settings.values);
				if (!why.empty()) {
					found.problems.push_back(prefix + why);
					break;
				}
			}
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
		if (s.set_aside > 0 || s.torn_lines > 0)
			found.warnings.push_back(prefix +
						 describe_set_aside({s.set_aside, s.torn_lines},
								    s.dead_letter_file));
		if (!s.error.empty()) {
			std::string line = prefix + "database '" + s.database + "': " + s.error;
			if (missing_awaited && s.database_missing)
				found.awaited.push_back(line +
							": the instance waits for it and runs once "
							"it is there");
			else if (s.error.rfind("cache file", 0) == 0)
				found.warnings.push_back(prefix + s.error);
			else
				found.problems.push_back(line);
		}
	}
	return found;
}

} // namespace ds_host
