// A configuration file's document walked: the host object's settings, and
// each instance with its own keys over the host's.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "host/config/command_line.h"
#include "host/config/config_file.h"
#include "host/config/config_parts.h"
#include "host/config/host_config.h"

namespace ds_host {

using nlohmann::json;

namespace {

// The literal keys come first, then the table's in their order. Callers use the result as the
// candidates for closest_key, so it has to name what the object at hand accepts.
std::vector<std::string> keys_of(const std::vector<file_key> &keys,
				 std::initializer_list<const char *> more)
{
	std::vector<std::string> out(more.begin(), more.end());
	for (const file_key &k : keys)
		out.push_back(k.key);
	return out;
}

/* A run stops at the first unknown key; --check names every one of them
 * with the values it refuses, and goes on without the key. */
void unknown_key(const options &o, const std::string &file, const std::string &path,
		 const std::string &key, const std::vector<std::string> &known)
{
	std::string guess = closest_key(key, known);
	std::string refused = file + ": " + path + key + ": unknown key" +
			      (guess.empty() ? std::string() : " (did you mean " + guess + "?)");
	// With --check this returns normally, so the caller has to skip the key itself or never read
	// it.
	if (!o.check)
		throw config_error(refused);
	o.refused_values->push_back(refused);
}

// The pointer leads into keys, so it holds only while that vector lives and does not grow; NULL
// means the key is unknown.
const file_key *find_key(const std::vector<file_key> &keys, const std::string &key)
{
	for (const file_key &k : keys)
		if (k.key == key)
			return &k;
	return nullptr;
}

/* An output's target in a file: a text, or for a kind with several, an
 * array of texts; each checked. */
std::string target_in_file(const output_kind &kind, const json &value, const std::string &where)
{
	std::vector<std::string> given;
	// An empty array, or one with even a single entry that is not a text, falls through to the
	// error, as does an array for a kind without failover.
	if (value.is_string()) {
		given.push_back(value.get<std::string>());
	} else if (kind.failover && value.is_array() && !value.empty() &&
		   std::all_of(value.begin(), value.end(),
			       [](const json &entry) { return entry.is_string(); })) {
		for (const json &entry : value)
			given.push_back(entry.get<std::string>());
	} else {
		throw config_error(where + (kind.failover
						    ? ": expects a text, or an array of texts "
						      "tried in order"
						    : ": expects a text"));
	}
	std::string target;
	// The first text becomes the target and later ones are joined to it by add_target, which may
	// refuse too: for ["a", "b"], target is "a" after the first pass and add_target takes "b" in
	// the second. Each entry has to pass check_targets before that.
	for (const std::string &one : given) {
		std::string refused = check_targets(kind, one);
		if (refused.empty() && !target.empty())
			refused = add_target(kind, &target, one);
		else if (refused.empty())
			target = one;
		if (!refused.empty())
			throw config_error(where + ": " + refused);
	}
	return target;
}

} // namespace

void apply_host_settings(options &o, const config_document &document)
{
	const std::string file = "configuration file '" + document.path + "'";
	const json &root = document.root;
	if (!root.is_object())
		throw config_error(file + ": expects {\"host\": {...}, \"instances\": [...]}");
	for (auto it = root.begin(); it != root.end(); ++it)
		if (it.key() != "host" && it.key() != "instances")
			unknown_key(o, file, "", it.key(), {"host", "instances"});
	if (!root.contains("host"))
		return;
	const json &host = root["host"];
	if (!host.is_object())
		throw config_error(file + ": host: expects an object");
	std::vector<file_key> keys = file_keys(file_scope::host);
	const output_kind *chosen = nullptr;
	for (auto it = host.begin(); it != host.end(); ++it) {
		std::string where = "host." + it.key();
		const file_key *k = find_key(keys, it.key());
		if (!k) {
			unknown_key(o, file, "host.", it.key(), keys_of(keys, {}));
			continue;
		}
		if (k->setting) {
			take_file_setting(o, *k->setting, it.value(), file + ": " + where);
			continue;
		}
		// Tested before the command line is considered, so two outputs in the file are refused
		// even when the command line's output would win.
		if (chosen)
			throw config_error(file + ": host: give one output, not both " +
					   chosen->config_key + " and " + k->output->config_key);
		chosen = k->output;
		std::string target = target_in_file(*k->output, it.value(), file + ": " + where);
		// An output flag on the command line outranks the file's output, even one of another kind:
		// with --mqtt given, an HTTP target here is still checked by target_in_file and then
		// dropped. Replacing kind and target together keeps them matched.
		if (!o.given.count(k->output->flag) &&
		    std::none_of(
			    output_kinds.begin(), output_kinds.end(),
			    [&](const output_kind *kind) { return o.given.count(kind->flag); }))
			o.output = {k->output, target};
	}
}

std::vector<std::unique_ptr<instance_config>>
instances_of_document(const ds_plugin &plugin, const config_document &document, const options &o)
{
	const std::string file = "configuration file '" + document.path + "'";
	const json &root = document.root;
	const json *list =
		root.is_object() && root.contains("instances") ? &root["instances"] : nullptr;
	/* an empty list: a host that waits to be given instances (the package's first run) */
	if (!list || !list->is_array())
		throw config_error(file + ": expects {\"instances\": [{\"name\": ..., \"options\": "
					  "{...}}, ...]}");
	std::vector<file_key> setting_keys = file_keys(file_scope::instance);
	std::vector<std::string> known = keys_of(setting_keys, {"name", "label", "options"});
	// file_keys leaves the outputs out for an instance, so they are added here; otherwise an
	// instance's own output would be refused as an unknown key.
	for (const output_kind *kind : output_kinds)
		known.push_back(kind->config_key);
	std::vector<std::unique_ptr<instance_config>> out;
	for (size_t index = 0; index < list->size(); index++) {
		const json &item = (*list)[index];
		std::string path = "instances[" + std::to_string(index) + "]";
		std::string where = file + ": " + path;
		if (!item.is_object())
			throw config_error(where + ": expects an object");
		for (auto it = item.begin(); it != item.end(); ++it)
			if (std::find(known.begin(), known.end(), it.key()) == known.end())
				unknown_key(o, file, path + ".", it.key(), known);
		auto text_of = [&](const char *key, const std::string &fallback) {
			if (!item.contains(key))
				return fallback;
			if (!item[key].is_string())
				throw config_error(where + "." + key + ": expects a text");
			return item[key].get<std::string>();
		};
		// An unnamed instance takes its place counted from 1, so the third is "3"; if an earlier
		// one was named "3" outright, the check below refuses the pair. The label falls back to
		// the name.
		std::string name = text_of("name", std::to_string(index + 1));
		for (const auto &other : out)
			if (other->name() == name)
				throw config_error(where + ".name: the name '" + name +
						   "' is used twice");
		auto instance =
			std::make_unique<instance_config>(plugin, name, text_of("label", name));
		// A fresh copy for each instance keeps one's keys from reaching the next. The copy carries
		// given, so the command line still outranks the file, and shares refused_values, so what
		// --check refuses here lands in the one list.
		options own = o; /* the host's settings, then the instance's */
		for (const file_key &k : setting_keys)
			if (item.contains(k.key))
				take_file_setting(own, *k.setting, item[k.key],
						  where + "." + k.key);
		// Stays without a kind when the instance names no output; make_configs then gives it the
		// host's.
		output_choice output;
		for (const output_kind *listed : output_kinds) {
			const output_kind &kind = *listed;
			if (!item.contains(kind.config_key))
				continue;
			if (output.kind)
				throw config_error(where + ": give one output, not both " +
						   output.kind->config_key + " and " +
						   kind.config_key);
			output = {&kind, target_in_file(kind, item[kind.config_key],
							where + "." + kind.config_key)};
		}
		instance->settings = instance_settings::of(own, output);
		if (item.contains("options")) {
			if (!item["options"].is_object())
				throw config_error(where + ".options: expects an object");
			// Each option is wrapped on its own, so that with --check one refused value does not
			// keep the later ones from being tried.
			for (auto it = item["options"].begin(); it != item["options"].end(); ++it)
				set_option(o, [&] { instance->set(it.key(), it.value()); });
		}
		out.push_back(std::move(instance));
	}
	return out;
}

} // namespace ds_host
