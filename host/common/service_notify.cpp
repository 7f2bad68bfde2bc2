/*
 * Sends state messages to the service manager as single datagrams, ignoring whether they arrive.
 * take_service_socket has to run first: until then service_socket is empty and
 * tell_service_manager returns without sending.
 */
#include "host/common/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/common/owned_fd.h"

namespace ds_host {

namespace {

std::string service_socket;

} // namespace

void take_service_socket()
{
	const char *path = getenv("NOTIFY_SOCKET");
	service_socket = path ? path : "";
	unsetenv("NOTIFY_SOCKET");
}

void tell_service_manager(const char *state)
{
	struct sockaddr_un address {};
	// The name has to be shorter than sun_path, so that a zero byte of the cleared address still
	// ends a path.
	if (service_socket.size() < 2 || service_socket.size() >= sizeof(address.sun_path) ||
	    (service_socket[0] != '/' && service_socket[0] != '@'))
		return;
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, service_socket.data(), service_socket.size());
	if (address.sun_path[0] == '@')
		address.sun_path[0] = '\0'; /* an abstract name */
	owned_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd)
		return;
	// Counts just the name's own bytes: in an abstract name trailing zeros would be part of it and
	// address another socket.
	socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
						  service_socket.size());
	(void)!sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL,
		      reinterpret_cast<const struct sockaddr *>(&address), length);
}

} // namespace ds_host
