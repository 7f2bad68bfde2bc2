// The parts of making instances from a configuration, each in a file of
// its own: SQLite's limits, the placeholders, what one instance holds
// exclusively; and a refusal that --check lists rather than stops at.
#pragma once

#include <memory>
#include <vector>

#include "host/common/identity.h"
#include "host/config/host_config.h"

namespace ds_host {

/* An option of the plug-in set, or with --check its refusal listed with
 * the other problems and the option left as it was. */
template <typename Set>
void set_option(const options &o, Set &&set)
{
	try {
		set();
	} catch (const config_error &e) {
		if (!o.check)
			throw;
		o.refused_values->push_back(e.what());
	}
}

// The most entries a filter list may have: SQLite's limits (sqlite_limits.cpp).
int max_list_entries();

// The placeholders of the instance's target and settings replaced by the
// machine's and the instance's names (placeholders.cpp).
void expand_placeholders(instance_config &c, const identity &machine);

// Refuses two instances that would use what one output holds exclusively,
// an MQTT client ID at one broker (exclusive_use.cpp).
void refuse_shared_use(const std::vector<std::unique_ptr<instance_config>> &configs);

// Refuses a heartbeat with nowhere to go, and a plain URL for one that
// would get what an instance sends only over TLS (heartbeats.cpp).
void check_heartbeats(const std::vector<std::unique_ptr<instance_config>> &configs);

} // namespace ds_host
