/*
 * Sends log lines as syslog datagrams without waiting for the daemon. send builds one header, has
 * syslog_part cut the line, and passes each piece to send_datagram, which connects when needed and
 * tries once more on a new socket when the old one fails. A full queue is counted in dropped_
 * until take_dropped collects it; a failed connection or a second failed send is reported as
 * unreachable.
 */
#include "host/common/syslog_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace ds_host {

namespace {

/* what every daemon takes in one datagram, with the header's room left */
constexpr size_t most_text = 1800;

/* The cuts of a line into parts of at most `most` bytes, never inside a
 * UTF-8 character (a byte 10xxxxxx continues one). */
std::vector<size_t> cuts_of(const std::string &line, size_t most)
{
	// Neighbouring entries bound a part, so n parts have n + 1 entries, and an empty line is one
	// empty part. With most 4, "abcéd" (6 bytes) gives 0, 3, 6: byte 4 is the second of é, so the
	// cut steps back to 3.
	std::vector<size_t> cuts{0};
	for (size_t at = 0; line.size() - at > most;) {
		size_t cut = at + most;
		// The bound at + 1 leaves each part at least one byte, so a run of continuation bytes
		// cannot stall the loop; most must be at least 1.
		while (cut > at + 1 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
			cut--;
		cuts.push_back(cut);
		at = cut;
	}
	cuts.push_back(line.size());
	return cuts;
}

} // namespace

std::string syslog_part(const std::string &line, size_t most, size_t index, size_t *count)
{
	std::vector<size_t> cuts = cuts_of(line, most);
	*count = cuts.size() - 1;
	std::string part = line.substr(cuts[index], cuts[index + 1] - cuts[index]);
	if (*count > 1)
		part += " [part " + std::to_string(index + 1) + "/" + std::to_string(*count) + "]";
	return part;
}

syslog_socket::~syslog_socket()
{
	if (fd_ >= 0)
		close(fd_);
}

bool syslog_socket::connect_socket(std::string *why)
{
	if (fd_ >= 0)
		return true;
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	struct sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
	if (fd_ >= 0 &&
	    connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0)
		return true;
	// Read before close, which may change errno.
	if (why)
		*why = std::strerror(errno);
	if (fd_ >= 0)
		close(fd_);
	fd_ = -1;
	return false;
}

syslog_socket::outcome syslog_socket::send_datagram(const std::string &datagram, std::string *why)
{
	for (int attempt = 0; attempt < 2; attempt++) {
		if (!connect_socket(why))
			return unreachable;
		ssize_t n;
		do
			n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
		while (n < 0 && errno == EINTR);
		if (n >= 0)
			return sent;
		// The socket still works, so it is kept, and the datagram is not tried again.
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
			dropped_++;
			return dropped;
		}
		/* the daemon started again: a new socket for the new one */
		if (why)
			*why = std::strerror(errno);
		close(fd_);
		fd_ = -1;
	}
	return unreachable;
}

syslog_socket::outcome syslog_socket::send(int priority, const std::string &line, std::string *why)
{
	time_t now = time(nullptr);
	struct tm local;
	char stamp[32] = "";
	if (localtime_r(&now, &local))
		strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
	// LOG_DAEMON is 24, so LOG_ERR (3) gives "<27>".
	std::string head = "<" + std::to_string(LOG_DAEMON | priority) + ">" + stamp + " ds-host[" +
			   std::to_string(getpid()) + "]: ";
	// syslog_part sets the true count in the first pass, before the loop tests it again.
	size_t count = 1;
	outcome result = sent;
	for (size_t part = 0; part < count; part++) {
		outcome o = send_datagram(head + syslog_part(line, most_text, part, &count), why);
		if (o == unreachable)
			return unreachable;
		if (o == dropped)
			result = dropped;
	}
	return result;
}

size_t syslog_socket::take_dropped()
{
	size_t n = dropped_;
	dropped_ = 0;
	return n;
}

} // namespace ds_host
