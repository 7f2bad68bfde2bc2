// What a reload would change, computed from two configurations with no side
// effect: the driver then makes what is new before it stops what is old.
#pragma once

#include <string>
#include <vector>

#include "host/config/command_line.h"
#include "host/config/host_config.h"

namespace ds_host {

struct reload_plan {
	/* instance names: added, changed and unchanged in the order of the new
	 * configuration, removed in the order of the running one */
	std::vector<std::string> added, removed, changed, unchanged;
	/* the host settings that changed but take effect only at a new start */
	std::string unreloadable;
};

// Everything that makes an instance what it is: equal for an unchanged one.
std::string instance_signature(const instance_config &c);

reload_plan plan_reload(const options &running_options,
			const std::vector<const instance_config *> &running,
			const options &next_options,
			const std::vector<const instance_config *> &next);

} // namespace ds_host
