#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/common/host_log.h"
#include "host/common/instance_files.h"
#include "host/driver/instance.h"
#include "platform/norv_logger.h"

namespace ds_host {

void instance_log(const instance &in, int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	std::string text = formatted(format, args);
	va_end(args);
	// The finished text is passed as an argument, so a percent sign in it is not read as a format
	// again.
	_log(level, "ds-host: instance '%s': %s", in.name().c_str(), text.c_str());
}

void prepare_cache_directory()
{
	if (mkdir("/var/run", 0755) != 0 && errno != EEXIST)
		throw config_error(std::string("cannot create /var/run: ") + std::strerror(errno));
	if (mkdir(cache_directory, 0755) != 0 && errno != EEXIST)
		throw config_error(std::string("cannot create the cache directory ") +
				   cache_directory + ": " + std::strerror(errno));
	// mkdir also gives EEXIST when a plain file has the name, so the kind is checked here.
	struct stat st;
	if (stat(cache_directory, &st) != 0 || !S_ISDIR(st.st_mode))
		throw config_error(std::string("the cache directory ") + cache_directory +
				   " is not a directory");
}

std::unique_ptr<instance> make_instance(const ds_plugin &plugin, std::unique_ptr<instance_config> c,
					bool take_lock)
{
	auto in = std::make_unique<instance>();
	pid_t holder = 0;
	std::string error;
	/* a name that is no file name has no files to guard: the plug-in refuses it */
	bool file_name = is_file_name(c->name());
	if (take_lock && file_name &&
	    !in->lock.take(lock_path(cache_directory, plugin.name, c->name()), &holder, &error)) {
		if (!error.empty())
			throw config_error("instance '" + c->name() + "': " + error);
		throw config_error(
			"instance '" + c->name() + "' is run by another host" +
			(holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
			"; one host at a time");
	}
	in->output = c->settings.output;
	in->out = c->settings.output.make(
		output_context{c->settings.values, c->name(), c->settings.ndjson()});
	in->counters.target =
		in->out->in_use().empty() ? c->settings.output.show() : in->out->in_use();
	in->lock.note_target(in->out->in_use());
	std::string refused = in->out->claim();
	if (!refused.empty())
		throw config_error("instance '" + c->name() + "': " + refused);
	for (const std::string &field : c->settings.fields()) {
		size_t eq = field.find('=');
		in->fields.push_back(make_row_field(field.substr(0, eq), field.substr(eq + 1)));
		in->fields_name_the_key |=
			in->fields.back().member.find(batch_key_mark) != std::string::npos;
	}
	in->ndjson = c->settings.ndjson();
	in->rate = row_rate(c->settings.max_rate());
	in->heartbeat_every = std::chrono::seconds(c->settings.heartbeat_s());
	in->max_batch_bytes = static_cast<size_t>(c->settings.max_batch_bytes());
	in->pace = instance_pacing::of(c->settings.interval_ms(), c->settings.max_backoff_ms(),
				       c->settings.max_failures(), c->settings.linger_ms());
	in->priv.assign(
		(plugin.priv_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1,
		std::max_align_t{});
	std::memset(in->priv.data(), 0, in->priv.size() * sizeof(std::max_align_t));
	in->record.label = c->label().c_str();
	in->record.name = c->name().c_str();
	in->record.config = c->block();
	in->record.priv = in->priv.data();
	in->progress = checkpoint(plugin, c->name(), c->block());
	if (const backlog_reader *reader = in->progress.reader(); reader && reader->database_files)
		in->database_files = reader->database_files(c->block());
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
