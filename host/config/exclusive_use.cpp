#include <map>
#include <set>
#include <string>

#include "host/config/config_parts.h"

namespace ds_host {

/* What one instance's output holds exclusively, no other may use. */
void refuse_shared_use(const std::vector<std::unique_ptr<instance_config>> &configs)
{
	std::map<std::string, std::string> users; /* what is used, by whom */
	for (const auto &c : configs) {
		const output_choice &output = c->settings.output;
		if (!output.kind || !output.kind->exclusive_use)
			continue;
		std::vector<std::string> targets = output.targets();
		std::set<std::string> own; /* one instance may list a broker twice */
		for (const std::string &target : targets) {
			std::string used = output.kind->exclusive_use(target, c->settings.values);
			if (used.empty() || !own.insert(used).second)
				continue;
			auto [it, first] = users.emplace(used, c->name());
			if (!first)
				throw config_error("instances '" + it->second + "' and '" +
						   c->name() + "' both use " + used);
		}
	}
}

} // namespace ds_host
