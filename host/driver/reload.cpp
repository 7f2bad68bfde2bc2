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

// Names a and b give " (a, b)"; no names give an empty text, so the summary line shows a bare
// count.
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

bool named_in(const std::vector<std::string> &names, const std::string &name)
{
	return std::find(names.begin(), names.end(), name) != names.end();
}

/* The configuration file read again and checked as --check would; why it
 * is refused, or "". */
std::string read_again(const ds_plugin &plugin, const options &command_line, bool drain,
		       run_config *next)
{
	try {
		/* the plug-in stays: its path changes only at a start */
		*next = load_run_config(
			command_line,
			[&plugin](const options &) -> const ds_plugin & { return plugin; });
	} catch (const std::exception &e) { /* config_error, usage_error */
		return one_line(e.what());
	}
	preflight_findings found = preflight(plugin, next->instances, true, !drain);
	if (!found.problems.empty()) {
		std::string more = found.problems.size() > 1
					   ? " (and " + std::to_string(found.problems.size() - 1) +
						     " more; ds-host --check --config lists them)"
					   : "";
		return one_line(found.problems.front()) + more;
	}
	for (const std::string &warning : found.warnings)
		_log(NORV_LOG_NOTICE, "ds-host: warning: %s\n", one_line(warning).c_str());
	return {};
}

/* One reload of a file that was taken, in its steps. */
class reload_steps {
public:
	reload_steps(const ds_plugin &plugin, monitor &watch) : plugin_(plugin), watch_(watch) {}

	/* What changes, and the instances that run now, by name. */
	void plan(const options &running, std::vector<std::unique_ptr<instance>> &instances,
		  const run_config &next)
	{
		std::vector<const instance_config *> now, then;
		for (const auto &in : instances)
			now.push_back(in->config.get());
		for (const auto &c : next.instances)
			then.push_back(c.get());
		plan_ = plan_reload(running, now, next.o, then);
		/* the names in the file's order: a configuration whose instance
		 * cannot be made is gone with it */
		for (const instance_config *c : then)
			names_.push_back(c->name());
		if (!plan_.unreloadable.empty())
			_log(NORV_LOG_NOTICE,
			     "ds-host: reload: %s change only when ds-host starts again\n",
			     plan_.unreloadable.c_str());
		for (auto &in : instances) {
			std::string name = in->name();
			old_[name] = std::move(in);
		}
	}

	/* Every successor made first: the old instance holds its files (its
	 * lock, an output file's lock, which the successor shares) until then. */
	void make_successors(run_config &next, missing_instances &missing)
	{
		missing.clear();
		for (auto &c : next.instances) {
			std::string name = c->name();
			bool changed = named_in(plan_.changed, name);
			if (!changed && !named_in(plan_.added, name))
				continue;
			try {
				made_[name] = make_instance(plugin_, std::move(c), !changed);
			} catch (const std::exception &e) {
				std::string why = one_line(e.what());
				_log(NORV_LOG_ERROR, "ds-host: reload: %s; %s\n", why.c_str(),
				     changed ? "it runs on as before" : "it was not added");
				(changed ? kept_ : not_added_).push_back(name);
				if (!changed)
					missing[name] = why;
			}
		}
	}

	/* The instances the file has no more: stopped, their counts retired. */
	void stop_removed(instance_counters &retired)
	{
		for (const std::string &name : plan_.removed) {
			instance &gone = *old_[name];
			watch_.unwatch(gone.config.get());
			stop_instance(plugin_, gone);
			add_counters(retired, gone.counters);
			old_.erase(name);
		}
	}

	/* The instances in the file's order: the unchanged and the kept go
	 * on; each successor takes over from its predecessor and starts. */
	std::vector<std::unique_ptr<instance>> take_over()
	{
		std::vector<std::unique_ptr<instance>> running_now;
		for (const std::string &name : names_) {
			if (named_in(plan_.unchanged, name) || named_in(kept_, name)) {
				running_now.push_back(std::move(old_[name]));
				continue;
			}
			auto it = made_.find(name);
			if (it == made_.end())
				continue; /* not added */
			std::unique_ptr<instance> successor = std::move(it->second);
			if (auto before = old_.find(name); before != old_.end()) {
				replace(*before->second, *successor);
				old_.erase(before); /* its output goes; the successor's holds on */
				changed_.push_back(name);
			} else {
				added_.push_back(name);
			}
			start_instance(plugin_, *successor);
			watch_.watch(successor->config.get(), &successor->counters);
			running_now.push_back(std::move(successor));
		}
		return running_now;
	}

	/* The line of what the reload did, logged and in *said. */
	reload_result report(const std::string &path, std::string *said) const
	{
		std::string failures;
		if (!kept_.empty())
			failures += ", " + std::to_string(kept_.size()) + " kept as they ran" +
				    listed(kept_);
		if (!not_added_.empty())
			failures += ", " + std::to_string(not_added_.size()) + " not added" +
				    listed(not_added_);
		*said = "ds-host: reloaded '" + one_line(path) +
			"': " + std::to_string(added_.size()) + " added" + listed(added_) + ", " +
			std::to_string(plan_.removed.size()) + " removed" + listed(plan_.removed) +
			", " + std::to_string(changed_.size()) + " changed" + listed(changed_) +
			", " + std::to_string(plan_.unchanged.size()) + " unchanged" + failures;
		_log(NORV_LOG_NOTICE, "%s\n", said->c_str());
		return failures.empty() ? reload_result::reloaded : reload_result::incomplete;
	}

private:
	/* the predecessor stopped; its counts and its lock go to the successor */
	void replace(instance &predecessor, instance &successor)
	{
		watch_.unwatch(predecessor.config.get());
		stop_instance(plugin_, predecessor);
		add_counters(successor.counters, predecessor.counters);
		successor.lock = std::move(predecessor.lock);
		successor.lock.note_held_by_rate(0); /* its own rate holds it anew */
	}

	const ds_plugin &plugin_;
	monitor &watch_;
	reload_plan plan_;
	std::vector<std::string> names_;
	std::map<std::string, std::unique_ptr<instance>> old_, made_;
	std::vector<std::string> kept_, not_added_, added_, changed_;
};

} // namespace

void start_instance(const ds_plugin &plugin, instance &in)
{
	{
		callback_scope scope(in);
		// Set before init, not after it succeeds, so that a failed init still gets its deinit.
		in.initialized = true;
		in.counters.started = plugin.init(&in.record) == 0;
	}
	// Logged after the scope has ended: the line is the host's, not a message of the plug-in's
	// callback.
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
	run_config next;
	std::string refused = read_again(plugin, command_line, running.drain, &next);
	if (!refused.empty()) {
		*said = "ds-host: reload of '" + one_line(path) +
			"' refused, everything runs as before: " + refused;
		_log(NORV_LOG_ERROR, "%s\n", said->c_str());
		return reload_result::refused;
	}
	reload_steps step(plugin, watch);
	step.plan(running, instances, next);
	step.make_successors(next, missing);
	step.stop_removed(retired);
	instances = step.take_over();
	return step.report(path, said);
}

} // namespace ds_host
