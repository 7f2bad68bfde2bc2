// The host's heartbeat: every --heartbeat seconds a small JSON status of
// its instances, the figures of ds-host status --json and its deliveries,
// published on an MQTT instance's connection and POSTed to a URL. Driven
// from the host's loop like a delivery, and never in a delivery's way: a
// failed heartbeat is logged, not retried, and moves no back-off.
#pragma once

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "host/driver/instance.h"
#include "platform/ds_host.h"

namespace ds_host {

// The status of the host's instances, one JSON object (and a newline).
std::string heartbeat_document(const ds_plugin &plugin,
			       const std::vector<std::unique_ptr<instance>> &instances);

// Sends the heartbeats that are due; the time the next one is.
clock_type::time_point send_heartbeats(const ds_plugin &plugin,
				       std::vector<std::unique_ptr<instance>> &instances,
				       clock_type::time_point now);

// The outcome of a POST of it that ended: a failure logged once per cause.
void take_heartbeat_outcome(instance &in);

// A POST under way ends: the host stops.
void abandon_heartbeat(instance &in);

} // namespace ds_host
