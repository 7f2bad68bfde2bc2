#include "host/driver/reload.h"

#include <algorithm>
#include <string>

#include "host/config/reload_plan.h"
#include "host/driver/plugin_host.h"
#include "host/driver/preflight.h"
#include "host/driver/run_loop.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

std::string listed(const std::vector<std::string> &names)
{
	std::string text;
	for (const std::string &name : names)
		text += (text.empty() ? "" : ", ") + one_line(name);
	return names.empty() ? "" : " (" + text + ")";
}

/* What a successor or the retired total takes over: every count. */
void add_counters(instance_counters &to, const instance_counters &from)
{
	to.batches += from.batches;
	to.rows += from.rows;
	to.failed += from.failed;
	to.progress_not_saved += from.progress_not_saved;
	to.set_aside += from.set_aside;
}

bool in(const std::vector<std::string> &names, const std::string &name)
{
	return std::find(names.begin(), names.end(), name) != names.end();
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
	if (in.in_flight)
		instance_log(in, NORV_LOG_NOTICE,
			     "the reload ends its delivery under way; the batch goes again\n");
	drop_delivery(plugin, in);
	end_repeated_failures(in);
	/* a failed init may have set some of the state: deinit releases it */
	if (in.initialized)
		plugin.deinit(&in.record);
	in.initialized = false;
	in.counters.started = false;
}

reload_result reload(const ds_plugin &plugin, const options &command_line, const options &running,
		     std::vector<std::unique_ptr<instance>> &instances, monitor &watch,
		     instance_counters &retired, missing_instances &missing, std::string *said)
{
	watch.clear();
	const std::string &path = command_line.config_file;
	if (path.empty()) {
		*said = "ds-host: SIGHUP: nothing to reload, the instances come from the command "
			"line (no --config)";
		_log(NORV_LOG_NOTICE, "%s\n", said->c_str());
		return reload_result::nothing_to_reload;
	}
	std::string refused =
		"ds-host: reload of '" + one_line(path) + "' refused, everything runs as before: ";
	run_config next;
	try {
		/* the plug-in stays: its path changes only at a start */
		next = load_run_config(
			command_line,
			[&plugin](const options &) -> const ds_plugin & { return plugin; });
	} catch (const std::exception &e) { /* config_error, usage_error */
		*said = refused + one_line(e.what());
		_log(NORV_LOG_ERROR, "%s\n", said->c_str());
		return reload_result::refused;
	}
	preflight_findings found = preflight(plugin, next.instances, true, !running.drain);
	if (!found.problems.empty()) {
		std::string more = found.problems.size() > 1
					   ? " (and " + std::to_string(found.problems.size() - 1) +
						     " more; ds-host --check --config lists them)"
					   : "";
		*said = refused + one_line(found.problems.front()) + more;
		_log(NORV_LOG_ERROR, "%s\n", said->c_str());
		return reload_result::refused;
	}
	for (const std::string &warning : found.warnings)
		_log(NORV_LOG_NOTICE, "ds-host: warning: %s\n", one_line(warning).c_str());

	std::vector<const instance_config *> now, then;
	for (const auto &in : instances)
		now.push_back(in->config.get());
	for (const auto &c : next.instances)
		then.push_back(c.get());
	reload_plan plan = plan_reload(running, now, next.o, then);
	/* the names in the file's order: a configuration whose instance cannot
	 * be made is gone with it */
	std::vector<std::string> names;
	for (const instance_config *c : then)
		names.push_back(c->name());
	if (!plan.unreloadable.empty())
		_log(NORV_LOG_NOTICE, "ds-host: reload: %s change only when ds-host starts again\n",
		     plan.unreloadable.c_str());

	std::map<std::string, std::unique_ptr<instance>> old;
	for (auto &in : instances) {
		std::string name = in->name();
		old[name] = std::move(in);
	}
	/* every successor made first: the old instance holds its files (its
	 * lock, an output file's lock, which the successor shares) until then */
	std::map<std::string, std::unique_ptr<instance>> made;
	std::vector<std::string> kept, not_added;
	missing.clear();
	for (auto &c : next.instances) {
		std::string name = c->name();
		bool changed = in(plan.changed, name);
		if (!changed && !in(plan.added, name))
			continue;
		try {
			made[name] = make_instance(plugin, std::move(c), !changed);
		} catch (const std::exception &e) {
			std::string why = one_line(e.what());
			_log(NORV_LOG_ERROR, "ds-host: reload: %s; %s\n", why.c_str(),
			     changed ? "it runs on as before" : "it was not added");
			(changed ? kept : not_added).push_back(name);
			if (!changed)
				missing[name] = why;
		}
	}
	for (const std::string &name : plan.removed) {
		instance &gone = *old[name];
		watch.unwatch(gone.config.get());
		stop_instance(plugin, gone);
		add_counters(retired, gone.counters);
		old.erase(name);
	}
	std::vector<std::unique_ptr<instance>> running_now;
	std::vector<std::string> added, changed;
	for (const std::string &name : names) {
		if (in(plan.unchanged, name) || in(kept, name)) {
			running_now.push_back(std::move(old[name]));
			continue;
		}
		auto it = made.find(name);
		if (it == made.end())
			continue; /* not added */
		std::unique_ptr<instance> successor = std::move(it->second);
		if (auto before = old.find(name); before != old.end()) {
			instance &predecessor = *before->second;
			watch.unwatch(predecessor.config.get());
			stop_instance(plugin, predecessor);
			add_counters(successor->counters, predecessor.counters);
			successor->lock = std::move(predecessor.lock);
			old.erase(before); /* its output goes; the successor's holds on */
			changed.push_back(name);
		} else {
			added.push_back(name);
		}
		start_instance(plugin, *successor);
		watch.watch(successor->config.get(), &successor->counters);
		running_now.push_back(std::move(successor));
	}
	instances = std::move(running_now);
	std::string failures;
	if (!kept.empty())
		failures += ", " + std::to_string(kept.size()) + " kept as they ran" + listed(kept);
	if (!not_added.empty())
		failures +=
			", " + std::to_string(not_added.size()) + " not added" + listed(not_added);
	*said = "ds-host: reloaded '" + one_line(path) + "': " + std::to_string(added.size()) +
		" added" + listed(added) + ", " + std::to_string(plan.removed.size()) + " removed" +
		listed(plan.removed) + ", " + std::to_string(changed.size()) + " changed" +
		listed(changed) + ", " + std::to_string(plan.unchanged.size()) + " unchanged" +
		failures;
	_log(NORV_LOG_NOTICE, "%s\n", said->c_str());
	return failures.empty() ? reload_result::reloaded : reload_result::incomplete;
}

} // namespace ds_host
