// ds-host start-over and ds-host resend: an instance's files changed while
// no host runs it, under the instance's lock, which a host starting
// meanwhile is refused.
#pragma once

#include <string>

#include "host/config/host_config.h"
#include "platform/ds_host.h"

namespace ds_host {

// Removes the instance's progress in directory (its ID cache file, or the
// file its link leads to, and a temporary file a killed write left), so
// that its next run starts from the first row; says what it removed. The
// exit status: exit_failed when a host runs it or a file cannot go.
int start_over(const std::string &directory, const ds_plugin &plugin, const instance_config &c);

// Sends the instance's batches in its dead-letter file to its output
// again, in the file's order, each with its key, and takes each out of
// the file once its delivery is confirmed: a kill sends at most one of
// them twice. A batch refused again stays; the first failed delivery ends
// it (the rest stay too). The exit status: exit_done when every batch went.
int resend(const std::string &directory, const ds_plugin &plugin, const instance_config &c);

} // namespace ds_host
