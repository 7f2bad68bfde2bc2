// ds-host: a development host for input plug-ins. It loads a plug-in, makes
// instances from configuration, drives them through the record's callbacks,
// hands every batch to an output and reports the outcome back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/common/host_log.h"
#include "host/common/instance_files.h"
#include "host/common/signals.h"
#include "host/config/command_line.h"
#include "host/config/host_config.h"
#include "host/driver/describe.h"
#include "host/driver/instance.h"
#include "host/driver/pacing.h"
#include "host/driver/plugin_host.h"
#include "host/driver/run_loop.h"
#include "host/watch/instance_status.h"
#include "host/watch/monitor.h"
#include "platform/ds_host.h"
#include "platform/norv_logger.h"

namespace {

using namespace ds_host;

int show_status(const ds_plugin &plugin, const options &o)
{
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	if (!reader)
		throw config_error("status knows the " + backlog_reader_names() + " plug-in, not " +
				   plugin.name);
	std::vector<std::unique_ptr<instance_config>> configs = make_configs(plugin, o);
	plugin_functions functions = find_plugin_functions();
	int64_t now = static_cast<int64_t>(time(nullptr));
	bool all_read = true;
	bool first = true;
	for (const auto &c : configs) {
		instance_status s =
			read_instance_status(plugin, functions, *reader, *c, cache_directory);
		all_read &= s.readable;
		std::string text = o.json ? status_json(s, now) + "\n" : status_text(s, now);
		std::printf("%s%s", !o.json && !first ? "\n" : "", text.c_str());
		first = false;
	}
	return all_read ? exit_done : exit_failed;
}

int run(const options &o)
{
	ds_plugin &plugin =
		load_plugin(o.plugin_path.empty() ? default_plugin_path() : o.plugin_path);
	if (o.command == host_command::describe) {
		describe_plugin(plugin);
		return exit_done;
	}
	if (o.command == host_command::status)
		return show_status(plugin, o);

	// Everything is checked before any callback runs or any file is touched.
	std::vector<std::unique_ptr<instance_config>> configs = make_configs(plugin, o);
	if (o.check) {
		print_check(plugin, configs);
		return exit_done;
	}
	prepare_cache_directory();
	std::vector<std::unique_ptr<instance>> instances =
		make_instances(plugin, std::move(configs), o);

	if (o.log == "syslog")
		log_to_syslog();
	else
		stamp_log_lines();
	install_signal_handlers();
	for (auto &in : instances) {
		{
			callback_scope scope(*in);
			in->counters.started = plugin.init(&in->record) == 0;
		}
		if (!in->counters.started)
			_log(NORV_LOG_ERROR, "ds-host: instance '%s' failed to start\n",
			     in->name().c_str());
	}

	/* an idle database, or a failing peer, is asked at most every 10 ms */
	const long floor_ms = 10;
	pacing pace{
		std::chrono::milliseconds(std::max(o.interval_ms, floor_ms)),
		std::chrono::milliseconds(std::max({o.max_backoff_ms, o.interval_ms, floor_ms})),
		o.max_failures, o.drain};
	bool progress =
		o.progress == "always" || (o.progress == "auto" && standard_error_is_terminal());
	monitor watch(plugin, find_plugin_functions(), cache_directory, progress, o.metrics_file,
		      o.metrics_interval_s);
	for (auto &in : instances)
		watch.watch(in->config.get(), &in->counters);
	hooks().before_output = [&watch] { watch.clear(); };
	auto begin = clock_type::now();
	bool done = drive(plugin, instances, pace, watch);
	watch.finish();
	hooks().before_output = nullptr;

	return finish(plugin, instances, o, begin, done);
}

} // namespace

int main(int argc, char **argv)
{
	note_plugin_messages();
	try {
		options o = parse_command_line(argc, argv);
		print_debug_batches(o.debug);
		return run(o);
	} catch (const usage_error &e) {
		host_message("ds-host: %s\n", e.what());
		return exit_usage;
	} catch (const config_error &e) {
		host_message("ds-host: %s\n", e.what());
		return exit_usage;
	} catch (const std::exception &e) {
		host_message("ds-host: %s\n", one_line(e.what()).c_str());
		return exit_failed;
	}
}
