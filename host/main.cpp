// ds-host: a development host for input plug-ins. It loads a plug-in, makes
// instances from configuration, drives them through the record's callbacks,
// hands every batch to an output and reports the outcome back.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/common/descriptor_limit.h"
#include "host/common/host_log.h"
#include "host/common/instance_files.h"
#include "host/common/instance_lock.h"
#include "host/common/reload_outcome.h"
#include "host/common/service_notify.h"
#include "host/common/signals.h"
#include "host/config/command_line.h"
#include "host/config/host_config.h"
#include "host/driver/describe.h"
#include "host/driver/instance.h"
#include "host/driver/instance_upkeep.h"
#include "host/driver/pacing.h"
#include "host/driver/plugin_host.h"
#include "host/driver/preflight.h"
#include "host/driver/reload.h"
#include "host/driver/reload_command.h"
#include "host/driver/run_loop.h"
#include "host/watch/instance_status.h"
#include "host/watch/monitor.h"
#include "platform/ds_host.h"
#include "platform/norv_logger.h"

namespace {

using namespace ds_host;

// What a host of a configuration file that names no instance does.
std::string no_instance(const std::string &config_file)
{
	return "configuration file '" + one_line(config_file) +
	       "' names no instance: nothing is read or sent until one is added to it and the "
	       "host reloads (ds-host reload, or SIGHUP)";
}

int show_status(const run_config &run)
{
	const ds_plugin &plugin = *run.plugin;
	const options &o = run.o;
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	if (!reader)
		throw config_error("status knows the " + backlog_reader_names() + " plug-in, not " +
				   plugin.name);
	const plugin_functions &functions = loaded_plugin_functions();
	int64_t now = static_cast<int64_t>(time(nullptr));
	bool all_read = true;
	bool first = true;
	if (run.instances.empty())
		std::printf("ds-host: %s\n", no_instance(run.o.config_file).c_str());
	for (const auto &c : run.instances) {
		/* outside the service's namespace its files are in its state folder */
		instance_status s = read_instance_status(
			plugin, functions, *reader, *c, instance_directory(plugin.name, c->name()));
		all_read &= s.readable;
		std::string text = o.json ? status_json(s, now) + "\n" : status_text(s, now);
		std::printf("%s%s", !o.json && !first ? "\n" : "", text.c_str());
		first = false;
	}
	return all_read ? exit_done : exit_failed;
}

// start-over and resend: the one instance named, of the file or the command line.
int upkeep(const run_config &run, host_command command)
{
	const instance_config *chosen = nullptr;
	std::string names;
	for (const auto &c : run.instances) {
		if (c->name() == run.o.instance)
			chosen = c.get();
		names += (names.empty() ? "" : ", ") + one_line(c->name());
	}
	if (!chosen)
		throw config_error("configuration file '" + run.o.config_file +
				   "' has no instance '" + one_line(run.o.instance) + "'" +
				   (names.empty() ? "" : " (it has " + names + ")"));
	return command == host_command::start_over
		       ? start_over(cache_directory, *run.plugin, *chosen)
		       : resend(cache_directory, *run.plugin, *chosen);
}

// load_run_config gets this as a callback to turn options into a loaded plug-in; an empty path
// means the default one.
const ds_plugin &plugin_of(const options &o)
{
	return load_plugin(o.plugin_path.empty() ? default_plugin_path() : o.plugin_path);
}

// --check --connect: each instance's output reached and shown its
// credentials, no row sent; a line each. false when one does not work.
bool connect_outputs(const std::vector<std::unique_ptr<instance_config>> &instances)
{
	bool all = true;
	for (const auto &c : instances) {
		// The output lives for one turn of the loop, so one instance's is destroyed before the
		// next one's is made.
		std::unique_ptr<output> out =
			c->settings.output.make(output_context{c->settings.values, c->name()});
		std::string found;
		bool works = out->try_connect(&found);
		// try_connect has already run when its result is combined, so a failure does not keep the
		// later instances from being tried.
		all = all && works;
		host_message("ds-host: instance '%s': %s%s\n", one_line(c->name()).c_str(),
			     works ? "" : "cannot connect: ", one_line(found).c_str());
	}
	return all;
}

// --check: what was found, and whether the instances can run.
int report_check(const run_config &config, const preflight_findings &found)
{
	const options &o = config.o;
	let_signals_through();
	print_check(*config.plugin, o, config.instances);
	for (const std::string &warning : found.warnings)
		host_message("ds-host: warning: %s\n", one_line(warning).c_str());
	for (const std::string &refused : *o.refused_values)
		host_message("ds-host: %s\n", one_line(refused).c_str());
	for (const std::string &problem : found.problems)
		host_message("ds-host: %s\n", one_line(problem).c_str());
	for (const std::string &awaited : found.awaited)
		host_message("ds-host: %s\n", one_line(awaited).c_str());
	/* checked as root, the service's file would pass where its sandbox refuses */
	std::vector<std::string> sandbox = service_sandbox_problems(o, config.instances);
	for (const std::string &problem : sandbox)
		host_message("ds-host: %s\n", one_line(problem).c_str());
	bool connected = !o.connect || connect_outputs(config.instances);
	return found.problems.empty() && sandbox.empty() && o.refused_values->empty() && connected
		       ? exit_done
		       : exit_usage;
}

// The instances made and started, once the host's log and signals are set.
std::vector<std::unique_ptr<instance>> start_instances(run_config &config)
{
	const ds_plugin &plugin = *config.plugin;
	std::string too_few = raise_descriptor_limit(config.instances.size());
	if (!too_few.empty())
		host_message("ds-host: warning: %s\n", too_few.c_str());
	prepare_cache_directory();
	std::vector<std::unique_ptr<instance>> instances =
		make_instances(plugin, std::move(config.instances));
	if (config.o.log == log_destination::syslog)
		log_to_syslog();
	else
		stamp_log_lines();
	install_signal_handlers();
	/* the plug-in's lines name /var/run/ds, which outside the service is not where its files are */
	std::string outside = cache_directory_bound_from();
	if (!outside.empty())
		_log(NORV_LOG_NOTICE,
		     "ds-host: the cache directory %s is %s, bound onto it in the service's own "
		     "mount namespace: the ID cache files and locks are in %s outside it\n",
		     cache_directory, outside.c_str(), outside.c_str());
	for (auto &in : instances)
		start_instance(plugin, *in);
	return instances;
}

void note_instances(reload_outcome &outcome,
		    const std::vector<std::unique_ptr<instance>> &instances)
{
	outcome.instances.clear();
	for (const auto &in : instances)
		outcome.instances.push_back(in->name());
}

// For ds-host reload: which file and instances this host runs, and its reloads.
reload_outcome first_outcome(const options &command_line,
			     const std::vector<std::unique_ptr<instance>> &instances)
{
	reload_outcome outcome;
	outcome.config =
		command_line.config_file.empty() ? "" : absolute_path(command_line.config_file);
	note_instances(outcome, instances);
	if (!write_outcome(cache_directory, outcome))
		host_message("ds-host: warning: cannot write %s: ds-host reload will not find "
			     "this host\n",
			     outcome_path(cache_directory, getpid()).c_str());
	return outcome;
}

// The instances driven until the host stops or a drain is done; the exit
// status of the summary.
int run_instances(const options &command_line, run_config &config)
{
	const options &o = config.o;
	const ds_plugin &plugin = *config.plugin;
	std::vector<std::unique_ptr<instance>> instances = start_instances(config);
	reload_outcome outcome = first_outcome(command_line, instances);
	instance_lock host_lock; /* found by ds-host reload while it runs no instance */
	pid_t holder = 0;
	std::string lock_error;
	if (!outcome.config.empty() &&
	    !host_lock.take(host_lock_path(cache_directory, getpid()), &holder, &lock_error))
		host_message("ds-host: warning: %s: ds-host reload will not find this host while "
			     "it runs no instance\n",
			     lock_error.c_str());
	tell_service_manager("READY=1");

	host_pacing pace;
	pace.drain = o.drain;
	pace.none_configured = instances.empty();
	bool progress = o.progress == progress_when::always ||
			(o.progress == progress_when::automatic && standard_error_is_terminal());
	monitor watch(plugin, loaded_plugin_functions(), cache_directory, progress, o.metrics_file,
		      o.metrics_interval_s);
	watch.metrics_mode(static_cast<int>(o.metrics_mode));
	for (auto &in : instances)
		watch.watch(in->config.get(), &in->counters);
	hooks().before_output = [&watch] { watch.clear(); };
	auto begin = clock_type::now();
	instance_counters retired;
	missing_instances missing;
	database_watch files;
	if (!o.no_file_watch)
		files.follow(plugin, instances);
	bool done = drive(plugin, instances, pace, watch, files, [&] {
		std::string reloading =
			"RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_ns() / 1000);
		tell_service_manager(reloading.c_str());
		outcome.started_ns = monotonic_ns(); /* after the signal's flag was taken */
		outcome.result = reload(plugin, command_line, o, instances, watch, retired, missing,
					&outcome.line);
		outcome.reloads++;
		note_instances(outcome, instances);
		pace.none_configured = instances.empty() && missing.empty();
		if (pace.none_configured && outcome.result != reload_result::refused)
			_log(NORV_LOG_NOTICE, "ds-host: %s\n", no_instance(o.config_file).c_str());
		if (!o.no_file_watch)
			files.follow(plugin, instances);
		write_outcome(cache_directory, outcome);
		tell_service_manager("READY=1");
	});
	unlink(outcome_path(cache_directory, getpid()).c_str());
	if (!outcome.config.empty())
		unlink(host_lock_path(cache_directory, getpid()).c_str());
	if (terminal_hung_up)
		_log(NORV_LOG_NOTICE,
		     "ds-host: SIGHUP: the terminal it was started in hung up, so "
		     "it stops (nohup or setsid keeps it running, reloading at SIGHUP)\n");
	watch.finish();
	hooks().before_output = nullptr;

	return finish(plugin, instances, o, begin, done, retired, missing);
}

int run(const options &command_line)
{
	if (command_line.command != host_command::run)
		let_signals_through(); /* a command that ends by itself: the defaults */
	if (command_line.command == host_command::describe) {
		describe_plugin(load_plugin(command_line.plugin_path.empty()
						    ? default_plugin_path()
						    : command_line.plugin_path));
		return exit_done;
	}
	// the configuration file's host settings under the command line, the
	// plug-in, the instances: everything checked before any callback runs
	// or any file is touched
	if (command_line.command == host_command::reload) /* the file may be the broken one */
		return reload_running_host(cache_directory, command_line.config_file,
					   command_line.given.count("--name") ? command_line.name
									      : "");
	run_config config = load_run_config(command_line, plugin_of);
	if (command_line.command == host_command::status)
		return show_status(config);
	if (command_line.command == host_command::start_over ||
	    command_line.command == host_command::resend)
		return upkeep(config, command_line.command);
	preflight_findings found =
		preflight(*config.plugin, config.instances, config.o.check, !config.o.drain);
	if (config.instances.empty())
		found.warnings.push_back(no_instance(config.o.config_file));
	if (config.o.check)
		return report_check(config, found);
	for (const std::string &warning : found.warnings)
		host_message("ds-host: warning: %s\n", one_line(warning).c_str());
	return run_instances(command_line, config);
}

} // namespace

/* Before any library's constructor, and long before main: the stop and
 * reload signals wait for their handlers from the first code of the
 * host's that runs, and a reload asked for at once never ends it. */
void hold_signals_at_exec() { hold_signals(); }
__attribute__((section(".preinit_array"),
	       used)) void (*const hold_at_exec)() = hold_signals_at_exec;

int main(int argc, char **argv)
{
	take_service_socket();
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
