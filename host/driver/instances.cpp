#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/common/instance_files.h"
#include "host/driver/instance.h"

namespace ds_host {

namespace {

/* The most entries a filter list may have: its clause holds one comparison
 * per entry, ORed, and SQLite refuses an expression tree deeper than its
 * limit (two levels go to the clause's own AND and parentheses). */
int max_list_entries()
{
	sqlite3 *db = nullptr;
	int depth = 1000, variables = 32766;
	if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
		depth = sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, -1);
		variables = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
	}
	sqlite3_close(db);
	if (depth <= 0) /* 0: no limit */
		depth = INT_MAX;
	return std::min(depth - 2, variables - 2);
}

} // namespace

std::vector<std::unique_ptr<instance_config>>
make_configs(const ds_plugin &plugin, const options &o, const config_document *document)
{
	std::vector<std::unique_ptr<instance_config>> configs;
	if (document) {
		configs = instances_of_document(plugin, *document, o);
	} else {
		auto c = std::make_unique<instance_config>(plugin, o.name, o.label);
		for (const auto &[name, value] : o.settings)
			c->set_text(name, value);
		c->settings = o.outputs;
		c->interval_ms = o.interval_ms;
		c->max_backoff_ms = o.max_backoff_ms;
		c->max_failures = o.max_failures;
		configs.push_back(std::move(c));
	}
	int entries = max_list_entries();
	size_t room = instance_name_room(cache_directory, plugin.name);
	for (auto &c : configs) {
		c->check_limits(room, entries);
		if (!c->output.kind)
			c->output = o.output;
	}
	return configs;
}

void prepare_cache_directory()
{
	if (mkdir("/var/run", 0755) != 0 && errno != EEXIST)
		throw config_error(std::string("cannot create /var/run: ") + std::strerror(errno));
	if (mkdir(cache_directory, 0755) != 0 && errno != EEXIST)
		throw config_error(std::string("cannot create the cache directory ") +
				   cache_directory + ": " + std::strerror(errno));
	struct stat st;
	if (stat(cache_directory, &st) != 0 || !S_ISDIR(st.st_mode))
		throw config_error(std::string("the cache directory ") + cache_directory +
				   " is not a directory");
}

std::unique_ptr<instance> make_instance(const ds_plugin &plugin, std::unique_ptr<instance_config> c)
{
	auto in = std::make_unique<instance>();
	pid_t holder = 0;
	std::string error;
	/* a name that is no file name has no files to guard: the plug-in refuses it */
	bool file_name = is_file_name(c->name());
	if (file_name &&
	    !in->lock.take(lock_path(cache_directory, plugin.name, c->name()), &holder, &error)) {
		if (!error.empty())
			throw config_error("instance '" + c->name() + "': " + error);
		throw config_error(
			"instance '" + c->name() + "' is run by another host" +
			(holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
			"; one host at a time");
	}
	in->output = c->output;
	in->out = c->output.make(output_context{c->settings, c->name()});
	std::string refused = in->out->claim();
	if (!refused.empty())
		throw config_error("instance '" + c->name() + "': " + refused);
	in->pace = instance_pacing::of(c->interval_ms, c->max_backoff_ms, c->max_failures);
	in->priv.assign(
		(plugin.priv_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1,
		std::max_align_t{});
	std::memset(in->priv.data(), 0, in->priv.size() * sizeof(std::max_align_t));
	in->record.label = c->label().c_str();
	in->record.name = c->name().c_str();
	in->record.config = c->block();
	in->record.priv = in->priv.data();
	in->config = std::move(c);
	return in;
}

std::vector<std::unique_ptr<instance>>
make_instances(const ds_plugin &plugin, std::vector<std::unique_ptr<instance_config>> configs)
{
	std::vector<std::unique_ptr<instance>> instances;
	for (auto &c : configs)
		instances.push_back(make_instance(plugin, std::move(c)));
	return instances;
}

} // namespace ds_host
