/*
 * Prints to standard output either a plug-in's record, options and output fields with the host's
 * outputs, or the settled values of configured instances. Both paths read options through
 * instance_config and turn values into text with option_value_text, so a default and a configured
 * value look alike.
 */
#include "host/driver/describe.h"

#include <cstdio>

#include "host/outputs/output.h"
#include "host/watch/backlog_reader.h"
#include "platform/blob_api.h"

namespace ds_host {

void describe_plugin(const ds_plugin &p)
{
	std::printf("%s %s: %s\n", p.name, p.version, p.description);
	std::printf("private state: %u bytes per instance\n\noptions:\n", p.priv_size);
	// A throwaway configuration on which no option is set, so the values it holds are the
	// defaults; its name and label are not printed.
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
		// A range is shown only when min is below max: 1 and 10 print "range 1..10", while 0 and 0
		// print nothing.
		if (o.min < o.max)
			std::printf(", range %lld..%lld", static_cast<long long>(o.min),
				    static_cast<long long>(o.max));
		std::printf("\n  %-20s %s\n", "", o.description ? o.description : "");
		// The table ends at an entry without a name; a null table skips the loop.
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

void print_check(const ds_plugin &plugin,
		 const std::vector<std::unique_ptr<instance_config>> &configs)
{
	std::printf("plug-in: %s %s\n", plugin.name, plugin.version);
	for (const auto &c : configs) {
		std::printf("\ninstance %s (label %s)\n", c->name().c_str(), c->label().c_str());
		for (int i = 0; i < c->option_count(); i++)
			std::printf("  %-20s %s\n", c->option(i).name,
				    option_value_text(c->option(i)).c_str());
		std::printf("  %-20s %s\n", "output", c->settings.output.show().c_str());
	}
}

} // namespace ds_host
