/*
 * Writes two plain-text reports to standard output: what a plug-in offers, and what a loaded
 * configuration comes to. describe_plugin needs only the plug-in, while print_check walks the
 * configured instances. For each instance, rows_that_apply picks the settings that matter to its
 * output and shown_value turns each into text, hiding header values. Nothing is kept between
 * calls.
 */
#include "host/driver/describe.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/outputs/output.h"
#include "host/watch/backlog_reader.h"
#include "platform/blob_api.h"

namespace ds_host {

void describe_plugin(const ds_plugin &p)
{
	std::printf("%s %s: %s\n", p.name, p.version, p.description);
	std::printf("private state: %u bytes per instance\n\noptions:\n", p.priv_size);
	// A throwaway instance, made only so that the defaults can be read from its options; both
	// names are placeholders and are not printed.
	instance_config defaults(p, "describe", "describe");
	for (int i = 0; i < defaults.option_count(); i++) {
		const ds_option &o = defaults.option(i);
		std::printf("  %-20s %s", o.name, kind_name(o.kind));
		if (o.kind == DS_OPTION_LIST)
			std::printf(" of %s", blobmsg_type_name(o.element_type));
		if (o.kind == DS_OPTION_LIST)
			std::printf(", default empty");
		else
			std::printf(", default %s", option_value_text(o).c_str());
		// A range exists only where min is below max: 1..3600 is printed, while equal bounds such
		// as 0 and 0 print nothing.
		if (o.min < o.max)
			std::printf(", range %lld..%lld", static_cast<long long>(o.min),
				    static_cast<long long>(o.max));
		std::printf("\n  %-20s %s\n", "", o.description ? o.description : "");
		// The list ends at the entry without a name, and an option without choices skips the loop.
		// Missing texts become "", since printf must not get a null for %s.
		for (const ds_select_item *c = o.choices; c && c->name; c++)
			std::printf("  %-20s   %d = %s (%s)\n", "", c->value, c->name,
				    c->label ? c->label : "");
	}
	std::printf("\noutput fields:\n");
	for (const ds_attr *a = p.attrs; a && a->name; a++)
		std::printf("  %-20s %-15s %s\n", a->name, blobmsg_type_name(a->type),
			    a->description);
	if (const backlog_reader *reader = find_backlog_reader(p.name))
		std::printf("%s\n", reader->fields_left_out);
	std::printf("\nds-host outputs (default: standard output):\n");
	for (const output_kind *kind : output_kinds)
		std::printf("  %s %s (configuration file: \"%s\")\n", kind->flag, kind->value_name,
			    kind->config_key);
}

namespace {

// Rows are told apart by address, not by key, so f must be the very row in the output's table; a
// copy of it would match nothing.
bool row_of_kind(const output_kind &kind, const flag &f)
{
	for (const flag_list &rows : {kind.settings, kind.shared_settings})
		for (const flag &row : rows)
			if (&row == &f)
				return true;
	return false;
}

/* The rows that apply to an instance: the host's own, then its output's
 * (none for standard output); the time after which it returns to its first
 * target only when it has several. */
std::vector<const flag *> rows_that_apply(const output_choice &output)
{
	std::vector<const flag *> rows;
	// The instance's file keys include rows that belong to outputs. Those of every output kind are
	// dropped here, and the chosen output's own are added below.
	for (const file_key &k : file_keys(file_scope::instance))
		if (std::none_of(output_kinds.begin(), output_kinds.end(),
				 [&](const output_kind *kind) {
					 return row_of_kind(*kind, *k.setting);
				 }))
			rows.push_back(k.setting);
	if (!output.kind)
		return rows;
	// The loop copies the lists, yet the addresses of their rows are handed out, so a flag_list
	// has to refer to its rows and not hold them. A row marked several_targets is left out with
	// one target and shown with two.
	for (const flag_list &own : {output.kind->settings, output.kind->shared_settings})
		for (const flag &f : own)
			if (!(f.where & several_targets) || output.targets().size() > 1)
				rows.push_back(&f);
	return rows;
}

// A value of 500 in milliseconds becomes "500 ms"; any other unit, or none, leaves the number
// bare.
std::string with_unit(const flag &f, const std::string &value)
{
	if (f.unit && std::strcmp(f.unit, "milliseconds") == 0)
		return value + " ms";
	if (f.unit && std::strcmp(f.unit, "seconds") == 0)
		return value + " s";
	return value;
}

/* A row's value as --check shows it; "" for a row without one. Headers
 * are counted, never shown: they carry a collector's credentials. */
std::string shown_value(const flag &f, const setting_values &values)
{
	std::vector<std::string> entries = value_texts(values, f);
	// print_check leaves out a row whose text is empty.
	if (entries.empty())
		return {};
	// Tested before the kind, so that a URL goes through show_url whatever kind its row has.
	if (f.where & identity_url) /* as every URL is shown: no token */
		return show_url(entries[0]);
	if (f.kind() != flag_kind::list)
		return f.kind() == flag_kind::number ? with_unit(f, entries[0]) : entries[0];
	// Has to stay ahead of the joining below, which would print the header values themselves.
	// Three headers show as "3 (not shown)".
	if (f.where & identity_header)
		return std::to_string(entries.size()) + " (not shown)";
	if (f.where & identity_field) { /* NAME=VALUE each, as the file's object */
		nlohmann::json fields = nlohmann::json::object();
		for (const std::string &field : entries) {
			// Split at the first '=', so "site=a=b" becomes the field "site" with the value "a=b".
			// A name given twice shows its last value.
			size_t eq = field.find('=');
			fields[field.substr(0, eq)] = field.substr(eq + 1);
		}
		return fields.dump();
	}
	std::string text;
	for (const std::string &entry : entries)
		text += (text.empty() ? "" : ", ") + entry;
	return text;
}

// Uses the same 20-column layout as describe_plugin; a longer key is not cut but pushes its value
// to the right.
void print_setting(const std::string &key, const std::string &value)
{
	std::printf("  %-20s %s\n", key.c_str(), value.c_str());
}

} // namespace

void print_check(const ds_plugin &plugin, const options &o,
		 const std::vector<std::unique_ptr<instance_config>> &configs)
{
	std::printf("plug-in: %s %s\n", plugin.name, plugin.version);
	if (!o.metrics_file.empty())
		std::printf("metrics file: %s, every %ld s\n", o.metrics_file.c_str(),
			    o.metrics_interval_s);
	for (const auto &c : configs) {
		std::printf("\ninstance %s (label %s)\n", c->name().c_str(), c->label().c_str());
		// Plug-in options are printed even when their text is empty, unlike the settings below.
		for (int i = 0; i < c->option_count(); i++)
			print_setting(c->option(i).name, option_value_text(c->option(i)));
		const instance_settings &s = c->settings;
		print_setting("output", s.output.show());
		for (const flag *f : rows_that_apply(s.output)) {
			std::string value = shown_value(*f, s.values);
			if (!value.empty())
				print_setting(file_key_of(*f), value);
		}
	}
}

} // namespace ds_host
