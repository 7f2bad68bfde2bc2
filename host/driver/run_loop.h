// The run: each instance's routine in turn, every batch delivered and its
// outcome reported to the plug-in, paced, until the host is asked to stop.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host/config/command_line.h"
#include "host/driver/database_watch.h"
#include "host/driver/instance.h"
#include "host/driver/pacing.h"
#include "host/driver/reload.h"
#include "host/watch/monitor.h"
#include "platform/ds_host.h"

namespace ds_host {

// Runs the instances until none has more to do (--drain) or a stop signal;
// true when they were done, false when a signal stopped them. After SIGHUP
// it calls reload between two runs.
// files: the databases' files followed, which make an instance due at once.
bool drive(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances,
	   host_pacing &pace, monitor &watch, database_watch &files,
	   const std::function<void()> &reload);

// The delivery under way (or the batch kept for a retry) of an instance
// that a reload replaces or removes, or that stops, ends, and the plug-in
// is told it failed: its successor sends the batch again, with the same key.
void drop_delivery(const ds_plugin &plugin, instance &in);

// The delivery under way ends because the host stops: a failure, counted
// and said as such.
void abandon_delivery(const ds_plugin &plugin, instance &in, host_pacing &pace);

// Deinitializes every instance, prints the summary (with retired, the
// counters of instances a reload removed) and says which instance failed
// and why; the exit status. done: drive's result.
int finish(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances,
	   const options &o, clock_type::time_point begin, bool done,
	   const instance_counters &retired, const missing_instances &missing);

} // namespace ds_host
