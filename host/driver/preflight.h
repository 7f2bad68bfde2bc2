// --check's pre-flight: what would stop an instance once it runs, found
// before anything runs, and options that are valid but do nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/config/command_line.h"
#include "host/config/host_config.h"
#include "platform/ds_host.h"

namespace ds_host {

struct preflight_findings {
	std::vector<std::string> problems; /* each stops an instance */
	std::vector<std::string> warnings;
	std::vector<std::string> awaited; /* a missing database the run waits for */
};

// Reads only: the databases opened read-only, files opened for reading.
// with_databases: each database read too (--check, a reload); a start
// leaves that to the plug-in, whose own messages then say it.
// missing_awaited: a missing database is no problem, only a warning (a run
// that follows its databases waits for it; a drain does not).
preflight_findings preflight(const ds_plugin &plugin,
			     const std::vector<std::unique_ptr<instance_config>> &configs,
			     bool with_databases = true, bool missing_awaited = false);

// --check as root of the service's configuration file: each folder the
// service would write (the metrics file's, the output and dead-letter
// files') that its sandbox leaves read-only (no ReadWritePaths= of a
// drop-in lets it) or that its user may not write. Checked as root alone,
// such a folder would pass, and the service then fail.
std::vector<std::string>
service_sandbox_problems(const options &o,
			 const std::vector<std::unique_ptr<instance_config>> &configs);

} // namespace ds_host
