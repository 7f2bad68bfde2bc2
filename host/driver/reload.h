// SIGHUP: the configuration file read again, and only what changed in it
// stopped and started.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/common/reload_outcome.h"
#include "host/config/command_line.h"
#include "host/driver/instance.h"
#include "host/watch/monitor.h"
#include "platform/ds_host.h"

namespace ds_host {

// The plug-in's init for the instance, and a line when it fails.
void start_instance(const ds_plugin &plugin, instance &in);

// Its repeated failures told, the plug-in's deinit (after a failed init too).
void stop_instance(const ds_plugin &plugin, instance &in);

// What the host was told to run and does not: instances of the file that a
// reload could not add, by name, and why.
using missing_instances = std::map<std::string, std::string>;

// Reads the configuration file of command_line again and checks it as
// --check would; a bad one changes nothing and one line says why. Else it
// plans (plan_reload), then makes every new and changed instance before it
// stops what they replace: an instance whose successor cannot be made runs
// on as before, a new one that cannot be made is missing. Unchanged ones
// go on, their connections kept. Called between runs, so no delivery is
// cut. running: the host's settings in use, for those a reload cannot
// change; retired: where a removed instance's counters go, for the summary.
// What it came to, and in *said the line it logged of it.
reload_result reload(const ds_plugin &plugin, const options &command_line, const options &running,
		     std::vector<std::unique_ptr<instance>> &instances, monitor &watch,
		     instance_counters &retired, missing_instances &missing, std::string *said);

} // namespace ds_host
