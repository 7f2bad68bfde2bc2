#include "host/driver/preflight.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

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
	// No directory yet: its parent must be writable, and no level above that is tried.
	std::string parent = directory_of(cache_directory);
	std::string why = unwritable_directory(parent);
	return why.empty() ? ""
			   : "the cache directory " + std::string(cache_directory) +
				     " is missing and cannot be made: " + why;
}

/* The packaged unit: its configuration file, its user, the folders its
 * sandbox (ProtectSystem=strict) lets it write, and where drop-ins add more. */
constexpr char service_config_file[] = "/etc/ds-host/config.json";
constexpr char service_user[] = "ds-host";
constexpr const char *service_logs_directory = "/var/log/ds-host";
constexpr const char *drop_in_folders[] = {"/etc/systemd/system/ds-host.service.d",
					   "/run/systemd/system/ds-host.service.d"};

bool same_file(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
	       sa.st_ino == sb.st_ino;
}

/* The ReadWritePaths= of the unit's drop-ins, in systemd's order (by file
 * name); an empty assignment forgets those before it. */
std::vector<std::string> drop_in_writable_paths()
{
	std::vector<std::string> files;
	for (const char *folder : drop_in_folders) {
		DIR *listing = opendir(folder);
		if (!listing)
			continue;
		while (struct dirent *entry = readdir(listing)) {
			std::string name = entry->d_name;
			if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
				files.push_back(name + "\n" + folder + "/" + name);
		}
		closedir(listing);
	}
	std::sort(files.begin(), files.end());
	std::vector<std::string> paths;
	for (const std::string &file : files) {
		std::ifstream in(file.substr(file.find('\n') + 1));
		std::string line;
		while (std::getline(in, line)) {
			const std::string key = "ReadWritePaths=";
			size_t start = line.find_first_not_of(" \t");
			if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
				continue;
			std::istringstream words(line.substr(start + key.size()));
			std::string word;
			bool any = false;
			while (words >> word) {
				any = true;
				while (!word.empty() && (word[0] == '-' || word[0] == '+'))
					word.erase(0, 1);
				paths.push_back(word);
			}
			if (!any)
				paths.clear();
		}
	}
	return paths;
}

bool within(const std::string &path, const std::string &folder)
{
	std::string base = folder;
	while (base.size() > 1 && base.back() == '/')
		base.pop_back();
	return path == base || (path.compare(0, base.size() + 1, base + "/") == 0);
}

/* What the mode bits let the user do, as the kernel decides (ACLs aside). */
bool user_may_write(const struct passwd &user, const struct stat &st)
{
	if (st.st_uid == user.pw_uid)
		return st.st_mode & S_IWUSR;
	int count = 64;
	std::vector<gid_t> groups(static_cast<size_t>(count));
	if (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
		groups.resize(static_cast<size_t>(count));
		getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count);
	}
	groups.resize(static_cast<size_t>(std::max(count, 0)));
	if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
		return st.st_mode & S_IWGRP;
	return st.st_mode & S_IWOTH;
}

} // namespace

std::vector<std::string>
service_sandbox_problems(const options &o,
			 const std::vector<std::unique_ptr<instance_config>> &configs)
{
	std::vector<std::string> problems;
	if (geteuid() != 0 || o.config_file.empty() ||
	    !same_file(o.config_file, service_config_file))
		return problems;
	std::vector<std::pair<std::string, std::string>> written; /* what, path */
	if (!o.metrics_file.empty())
		written.emplace_back("the metrics file", o.metrics_file);
	for (const auto &c : configs) {
		const std::string &aside = c->settings.dead_letter_file();
		if (!aside.empty())
			written.emplace_back("instance '" + c->name() + "': its dead-letter file",
					     aside);
		const output_choice &output = c->settings.output;
		if (output.kind && std::string(output.kind->flag) == "--output-file")
			for (const std::string &target : output.targets())
				written.emplace_back(
					"instance '" + c->name() + "': its output file", target);
	}
	std::vector<std::string> writable{service_state_directory, service_logs_directory};
	for (const std::string &path : drop_in_writable_paths())
		writable.push_back(path);
	struct passwd *user = getpwnam(service_user);
	for (const auto &[what, path] : written) {
		std::string folder = directory_of(path);
		bool let = std::any_of(writable.begin(), writable.end(),
				       [&](const std::string &w) { return within(folder, w); });
		struct stat st;
		if (!let)
			problems.push_back(
				what + " '" + path + "': the service may not write its folder '" +
				folder + "' (its sandbox makes everything but " +
				service_state_directory + " and " + service_logs_directory +
				" read-only): a drop-in with ReadWritePaths=" + folder +
				" (systemctl edit ds-host) lets it");
		else if (user && stat(folder.c_str(), &st) == 0 && !user_may_write(*user, st))
			problems.push_back(what + " '" + path + "': the service's user " +
					   service_user + " may not write its folder '" + folder +
					   "' (chgrp " + service_user + " and chmod g+w it)");
	}
	return problems;
}

preflight_findings preflight(const ds_plugin &plugin,
			     const std::vector<std::unique_ptr<instance_config>> &configs,
			     bool with_databases, bool missing_awaited)
{
	preflight_findings found;
	std::string cache = cache_directory_problem();
	if (!cache.empty())
		found.problems.push_back(cache);
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	const plugin_functions &functions = loaded_plugin_functions();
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
