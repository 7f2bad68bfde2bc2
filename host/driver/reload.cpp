#include "host/driver/reload.h"

#include <map>
#include <string>

#include "host/config/config_file.h"
#include "host/driver/describe.h"
#include "host/driver/plugin_host.h"
#include "host/driver/preflight.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

/* Everything that makes an instance what it is: equal for an unchanged one. */
std::string signature(const instance_config &c)
{
	std::string text = c.name() + '\0' + c.label() + '\0' +
			   (c.output.kind ? c.output.kind->config_key : "") + '\0' +
			   c.output.target + '\0' + c.settings.signature() + '\0' +
			   std::to_string(c.interval_ms) + ' ' + std::to_string(c.max_backoff_ms) +
			   ' ' + std::to_string(c.max_failures) + '\0';
	for (int i = 0; i < c.option_count(); i++)
		text += std::string(c.option(i).name) + '=' + option_value_text(c.option(i)) + '\0';
	return text;
}

/* The host's own settings that stay as they were started. */
std::string unreloadable(const options &now, const options &then)
{
	std::string names;
	auto differs = [&names](bool differ, const char *name) {
		if (differ)
			names += std::string(names.empty() ? "" : ", ") + name;
	};
	differs(now.plugin_path != then.plugin_path, "plugin");
	differs(now.drain != then.drain, "drain");
	differs(now.progress != then.progress, "progress");
	differs(now.metrics_file != then.metrics_file, "metrics_file");
	differs(now.metrics_interval_s != then.metrics_interval_s, "metrics_interval");
	differs(now.log != then.log, "log");
	differs(now.debug != then.debug, "debug");
	return names;
}

std::string listed(const std::vector<std::string> &names)
{
	std::string text;
	for (const std::string &name : names)
		text += (text.empty() ? "" : ", ") + one_line(name);
	return names.empty() ? "" : " (" + text + ")";
}

void add_counters(instance_counters &to, const instance_counters &from)
{
	to.batches += from.batches;
	to.rows += from.rows;
	to.failed += from.failed;
	to.progress_not_saved += from.progress_not_saved;
}

} // namespace

void start_instance(const ds_plugin &plugin, instance &in)
{
	{
		callback_scope scope(in);
		in.initialized = true;
		in.counters.started = plugin.init(&in.record) == 0;
	}
	if (!in.counters.started)
		_log(NORV_LOG_ERROR, "ds-host: instance '%s' failed to start\n", in.name().c_str());
}

void stop_instance(const ds_plugin &plugin, instance &in)
{
	end_repeated_failures(in);
	/* a failed init may have set some of the state: deinit releases it */
	if (in.initialized)
		plugin.deinit(&in.record);
	in.initialized = false;
	in.counters.started = false;
}

void reload(const ds_plugin &plugin, const options &command_line, const options &running,
	    std::vector<std::unique_ptr<instance>> &instances, monitor &watch,
	    instance_counters &retired)
{
	watch.clear();
	const std::string &path = command_line.config_file;
	if (path.empty()) {
		_log(NORV_LOG_NOTICE, "ds-host: SIGHUP: nothing to reload, the instances come "
				      "from the command line (no --config)\n");
		return;
	}
	std::string refused =
		"ds-host: reload of '" + one_line(path) + "' refused, everything runs as before: ";
	options o = command_line;
	std::vector<std::unique_ptr<instance_config>> configs;
	try {
		config_document document = read_config_document(path);
		apply_host_settings(o, document);
		configs = make_configs(plugin, o, &document);
	} catch (const std::exception &e) { /* config_error, usage_error */
		_log(NORV_LOG_ERROR, "%s%s\n", refused.c_str(), one_line(e.what()).c_str());
		return;
	}
	preflight_findings found = preflight(plugin, configs);
	if (!found.problems.empty()) {
		std::string more = found.problems.size() > 1
					   ? " (and " + std::to_string(found.problems.size() - 1) +
						     " more; ds-host --check --config lists them)"
					   : "";
		_log(NORV_LOG_ERROR, "%s%s%s\n", refused.c_str(),
		     one_line(found.problems.front()).c_str(), more.c_str());
		return;
	}
	for (const std::string &warning : found.warnings)
		_log(NORV_LOG_NOTICE, "ds-host: warning: %s\n", one_line(warning).c_str());
	std::string fixed = unreloadable(o, running);
	if (!fixed.empty())
		_log(NORV_LOG_NOTICE, "ds-host: reload: %s change only when ds-host starts again\n",
		     fixed.c_str());

	std::map<std::string, std::string> wanted; /* name: signature */
	for (const auto &c : configs)
		wanted[c->name()] = signature(*c);
	std::vector<std::string> added, removed, changed;
	std::map<std::string, std::unique_ptr<instance>> kept;
	std::map<std::string, instance_counters> carried;
	for (auto &in : instances) {
		auto it = wanted.find(in->name());
		if (it != wanted.end() && it->second == signature(*in->config)) {
			std::string name = in->name();
			kept[name] = std::move(in);
			continue;
		}
		/* stopped before its successor starts: the lock is the name's */
		watch.unwatch(in->config.get());
		stop_instance(plugin, *in);
		if (it == wanted.end()) {
			removed.push_back(in->name());
			add_counters(retired, in->counters);
		} else {
			changed.push_back(in->name());
			carried[in->name()] = in->counters;
		}
		in.reset();
	}
	std::vector<std::unique_ptr<instance>> next;
	size_t unchanged = 0;
	for (auto &c : configs) {
		std::string name = c->name();
		if (auto it = kept.find(name); it != kept.end()) {
			next.push_back(std::move(it->second));
			unchanged++;
			continue;
		}
		std::unique_ptr<instance> in;
		try {
			in = make_instance(plugin, std::move(c));
		} catch (const std::exception &e) {
			_log(NORV_LOG_ERROR, "ds-host: reload: %s\n", one_line(e.what()).c_str());
			continue;
		}
		if (auto it = carried.find(name); it != carried.end()) {
			instance_counters before = it->second;
			in->counters.batches = before.batches;
			in->counters.rows = before.rows;
			in->counters.failed = before.failed;
			in->counters.progress_not_saved = before.progress_not_saved;
		} else {
			added.push_back(name);
		}
		start_instance(plugin, *in);
		watch.watch(in->config.get(), &in->counters);
		next.push_back(std::move(in));
	}
	instances = std::move(next);
	_log(NORV_LOG_NOTICE,
	     "ds-host: reloaded '%s': %zu added%s, %zu removed%s, %zu changed%s, %zu unchanged\n",
	     one_line(path).c_str(), added.size(), listed(added).c_str(), removed.size(),
	     listed(removed).c_str(), changed.size(), listed(changed).c_str(), unchanged);
}

} // namespace ds_host
