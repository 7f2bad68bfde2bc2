// --check's pre-flight: what would stop an instance once it runs, found
// before anything runs, and options that are valid but do nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/config/host_config.h"
#include "platform/ds_host.h"

namespace ds_host {

struct preflight_findings {
	std::vector<std::string> problems; /* each stops an instance */
	std::vector<std::string> warnings;
};

// Reads only: the databases opened read-only, files opened for reading.
// with_databases: each database read too (--check, a reload); a start
// leaves that to the plug-in, whose own messages then say it.
preflight_findings preflight(const ds_plugin &plugin,
			     const std::vector<std::unique_ptr<instance_config>> &configs,
			     bool with_databases = true);

} // namespace ds_host
