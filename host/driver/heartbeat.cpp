#include "host/driver/heartbeat.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "host/common/batch_json.h"
#include "host/common/identity.h"
#include "host/common/instance_files.h"
#include "host/driver/plugin_host.h"
#include "host/watch/instance_status.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

std::string json_text(const std::string &text)
{
	std::string out;
	append_json_string(out, text);
	return out;
}

/* What the running host knows of an instance besides what status reads. */
std::string delivery_members(const instance &in)
{
	const instance_counters &c = in.counters;
	char last[32] = "null";
	if (c.delivered)
		std::snprintf(last, sizeof last, "%.3f", c.last_delivery_unix);
	return ",\"batches\":" + std::to_string(c.batches) + ",\"rows\":" + std::to_string(c.rows) +
	       ",\"failed\":" + std::to_string(c.failed) +
	       ",\"failures_in_a_row\":" + std::to_string(c.consecutive_failures) +
	       ",\"set_aside_now\":" + std::to_string(c.set_aside) + ",\"last_delivery\":" + last;
}

/* Whether an instance before this one sends the heartbeat to that place. */
bool sent_before(const std::vector<std::unique_ptr<instance>> &instances, size_t at,
		 const std::string &place)
{
	for (size_t i = 0; i < at; i++) {
		const instance &before = *instances[i];
		if (before.heartbeat_every.count() <= 0 || !before.counters.started)
			continue;
		for (const std::string &other : before.config->settings.heartbeat_places())
			if (other == place)
				return true;
	}
	return false;
}

void post(instance &in, const std::string &document)
{
	if (in.heartbeat_in_flight)
		return; /* the last is still under way: this one is left out */
	const instance_settings &s = in.config->settings;
	if (!in.heartbeat_out)
		in.heartbeat_out = find_output_by_flag("--http")->make(
			s.heartbeat_url(), output_context{s.values, in.name()});
	in.heartbeat_out->begin(document, "");
	in.heartbeat_in_flight = true;
	take_heartbeat_outcome(in);
}

} // namespace

std::string heartbeat_document(const ds_plugin &plugin,
			       const std::vector<std::unique_ptr<instance>> &instances)
{
	static const plugin_functions functions = loaded_plugin_functions();
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	identity who = machine_identity("");
	int64_t now = static_cast<int64_t>(time(nullptr));
	std::string out =
		"{\"hostname\":" + json_text(who.hostname) + ",\"machine_id\":" +
		(who.machine_id.empty() ? std::string("null") : json_text(who.machine_id)) +
		",\"pid\":" + std::to_string(getpid()) + ",\"time\":" + std::to_string(now) +
		",\"instances\":[";
	bool first = true;
	for (const auto &in : instances) {
		/* the same figures as ds-host status reads, and the host's own */
		instance_status s;
		if (reader) {
			s = read_instance_status(plugin, functions, *reader, *in->config,
						 cache_directory);
		} else {
			s.plugin = plugin.name;
			s.instance = in->name();
			s.error = "the status of the plug-in's instances cannot be read";
		}
		out += (first ? "" : ",") + status_json(s, now, delivery_members(*in));
		first = false;
	}
	return out + "]}\n";
}

clock_type::time_point send_heartbeats(const ds_plugin &plugin,
				       std::vector<std::unique_ptr<instance>> &instances,
				       clock_type::time_point now)
{
	clock_type::time_point next = clock_type::time_point::max();
	std::string document; /* made once for all that are due */
	for (size_t i = 0; i < instances.size(); i++) {
		instance &in = *instances[i];
		if (in.heartbeat_every.count() <= 0 || !in.counters.started || !in.out)
			continue;
		if (in.next_heartbeat <= now) {
			in.next_heartbeat = now + in.heartbeat_every;
			for (const std::string &place : in.config->settings.heartbeat_places()) {
				if (sent_before(instances, i, place))
					continue;
				if (document.empty())
					document = heartbeat_document(plugin, instances);
				if (place.rfind("POST ", 0) == 0)
					post(in, document);
				else
					in.out->publish_status(document);
			}
		}
		next = std::min(next, in.next_heartbeat);
	}
	return next;
}

void take_heartbeat_outcome(instance &in)
{
	delivery_result result;
	if (!in.heartbeat_in_flight || !in.heartbeat_out->take_result(&result))
		return;
	in.heartbeat_in_flight = false;
	if (result.delivered()) {
		if (!in.heartbeat_failure_said.empty())
			instance_log(in, NORV_LOG_NOTICE, "its heartbeats reach %s again\n",
				     show_url(in.config->settings.heartbeat_url()).c_str());
		in.heartbeat_failure_said.clear();
		return;
	}
	std::string cause = result.message.empty() ? "failed" : result.text();
	if (cause == in.heartbeat_failure_said)
		return;
	instance_log(in, NORV_LOG_ERROR, "its heartbeat failed: %s\n", one_line(cause).c_str());
	in.heartbeat_failure_said = cause;
}

void abandon_heartbeat(instance &in)
{
	if (!in.heartbeat_in_flight)
		return;
	in.heartbeat_out->abandon();
	delivery_result ignored;
	in.heartbeat_out->take_result(&ignored);
	in.heartbeat_in_flight = false;
}

} // namespace ds_host
