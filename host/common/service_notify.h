// The service manager's notification socket (NOTIFY_SOCKET, as systemd
// hands it to a Type=notify service): the host says when it is ready, so
// that a reload or a stop asked for meanwhile waits for its handlers.
#pragma once

namespace ds_host {

// Takes the socket's address from the environment, which then no longer
// holds it: a command of --exec is no part of the service's state.
void take_service_socket();

// "READY=1" and the like; nothing when no manager listens.
void tell_service_manager(const char *state);

} // namespace ds_host
