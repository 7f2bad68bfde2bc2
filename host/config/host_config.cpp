// One way from a command line and a configuration file to instances, each
// checked; the parts it takes are in files of their own (config_parts.h).
#include "host/config/host_config.h"

#include <memory>
#include <string>
#include <vector>

#include "host/common/instance_files.h"
#include "host/config/command_line.h"
#include "host/config/config_file.h"
#include "host/config/config_parts.h"

namespace ds_host {

// The NUL bytes keep neighbouring parts from running together: without them "ab" then "c" would
// equal "a" then "bc". The instance's name and label are not compared as such.
std::string instance_settings::signature() const
{
	return std::string(output.kind ? output.kind->config_key : "") + '\0' + output.target +
	       '\0' + values_signature(values, instance_object);
}

instance_settings instance_settings::of(const options &o, const output_choice &output)
{
	// options derives from setting_values, so values takes just that base part of o; the command,
	// given and the rest stay behind.
	return {output, o};
}

std::string instance_settings::heartbeat_topic() const
{
	/* published on the connection of an MQTT output alone */
	return output.kind && output.kind == find_output_by_flag("--mqtt")
		       ? values.mqtt.heartbeat_topic
		       : std::string();
}

std::vector<std::string> instance_settings::heartbeat_places() const
{
	std::vector<std::string> places;
	if (!heartbeat_url().empty())
		places.push_back("POST " + heartbeat_url());
	std::string topic = heartbeat_topic();
	if (!topic.empty())
		places.push_back("publish " + output.target + " " + topic);
	return places;
}

namespace {

/* A fixed field of a name the plug-in gives its rows would stand in for
 * the row's own value in every row that lacks it: made-up data. */
void refuse_fields_of_the_plugin(const ds_plugin &plugin, const instance_config &c)
{
	// For site=lab the name is site; without an '=' find gives npos and the whole text is the
	// name.
	for (const std::string &field : c.settings.fields()) {
		std::string name = field.substr(0, field.find('='));
		bool taken = false;
		std::string names;
		// The table ends at a row without a name, and may be NULL. The loop runs on after a match
		// because the error lists the full set of names.
		for (const ds_attr *a = plugin.attrs; a && a->name; a++) {
			taken |= name == a->name;
			names += std::string(names.empty() ? "" : ", ") + a->name;
		}
		if (taken)
			throw config_error("instance '" + c.name() + "': --field " + name +
					   ": the plug-in's rows have a field of that name; a "
					   "fixed field takes a name that is none of theirs (" +
					   names + ")");
	}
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
		for (const auto &[name, value] : o.plugin_options)
			set_option(o, [&] { c->set_text(name, value); });
		c->settings = instance_settings::of(o, output_choice{});
		configs.push_back(std::move(c));
	}
	int entries = max_list_entries();
	size_t room = instance_name_room(cache_directory, plugin.name);
	identity machine = machine_identity(""); /* as it is now: at the start, at each reload */
	// Order matters within a pass: the host's output is filled in before the placeholders are
	// expanded, so its target is expanded for this instance too, and the output checks after that
	// see the final texts.
	for (auto &c : configs) {
		c->check_limits(room, entries);
		refuse_fields_of_the_plugin(plugin, *c);
		if (!c->settings.output.kind)
			c->settings.output = o.output;
		expand_placeholders(*c, machine);
		const output_choice &output = c->settings.output;
		std::string refused = check_failover_secrets(output, c->settings.values);
		if (!refused.empty())
			throw config_error("instance '" + c->name() + "': " + refused);
		if (!output.kind || !output.kind->check_settings)
			continue;
		for (const std::string &target : output.targets()) {
			refused = output.kind->check_settings(target, c->settings.values);
			if (!refused.empty())
				throw config_error("instance '" + c->name() + "': " + refused);
		}
	}
	// These two look across instances, so they wait until each has its output and expanded texts;
	// before that, two targets could look different and turn out the same.
	refuse_shared_use(configs);
	check_heartbeats(configs);
	return configs;
}

// Defaulted here because destroying the unique_ptr needs config_document complete, and the header
// only declares it.
run_config::run_config() = default;
run_config::run_config(run_config &&) noexcept = default;
run_config &run_config::operator=(run_config &&) noexcept = default;
run_config::~run_config() = default;

run_config load_run_config(const options &command_line, const plugin_loader &load,
			   const std::string *text)
{
	run_config run;
	run.o = command_line;
	if (!run.o.config_file.empty()) {
		run.document = std::make_unique<config_document>(
			text ? parse_config_document(*text, run.o.config_file)
			     : read_config_document(run.o.config_file));
		// Has to precede the plug-in's loading: load is handed run.o, and the plug-in's path may
		// come from the host object.
		apply_host_settings(run.o, *run.document);
	}
	run.plugin = &load(run.o);
	run.instances = make_configs(*run.plugin, run.o, run.document.get());
	return run;
}

} // namespace ds_host
