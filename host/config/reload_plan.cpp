/*
 * Sorts the instances of a new configuration against the running ones by name, comparing a text
 * signature of each to tell changed from unchanged. Names found on one side only become added or
 * removed.
 */
#include "host/config/reload_plan.h"

#include <map>

namespace ds_host {

std::string instance_signature(const instance_config &c)
{
	// The '\0' after each part keeps neighbours apart: name "ab" with label "c" would otherwise
	// read the same as "a" with "bc".
	std::string text = c.name() + '\0' + c.label() + '\0' + c.settings.signature() + '\0';
	for (int i = 0; i < c.option_count(); i++)
		text += std::string(c.option(i).name) + '=' + option_value_text(c.option(i)) + '\0';
	return text;
}

reload_plan plan_reload(const options &running_options,
			const std::vector<const instance_config *> &running,
			const options &next_options,
			const std::vector<const instance_config *> &next)
{
	reload_plan plan;
	std::map<std::string, std::string> before; /* name: signature */
	for (const instance_config *c : running)
		before[c->name()] = instance_signature(*c);
	std::map<std::string, bool> wanted;
	for (const instance_config *c : next) {
		wanted[c->name()] = true;
		auto it = before.find(c->name());
		if (it == before.end())
			plan.added.push_back(c->name());
		else if (it->second == instance_signature(*c))
			plan.unchanged.push_back(c->name());
		else
			plan.changed.push_back(c->name());
	}
	for (const instance_config *c : running)
		if (!wanted.count(c->name()))
			plan.removed.push_back(c->name());
	plan.unreloadable = unreloadable(next_options, running_options);
	return plan;
}

} // namespace ds_host
