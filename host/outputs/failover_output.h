// An output over several of one kind, tried in order: a failed delivery
// sends the next attempt to the next, and after a while the first is tried
// again (a broker or a collector that was down is back).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/outputs/output.h"

namespace ds_host {

struct failover_target {
	std::unique_ptr<output> out;
	std::string shown; /* its target as it may be printed */
};

std::unique_ptr<output> make_failover_output(std::vector<failover_target> targets,
					     std::chrono::seconds back_to_first);

} // namespace ds_host
