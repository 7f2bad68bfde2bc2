// The host's own syslog client: a non-blocking datagram socket to /dev/log,
// so that a daemon that stops reading never blocks a delivery or a stop
// signal, and a daemon that is not there is said instead of being silent.
#pragma once

#include <cstddef>
#include <string>

namespace ds_host {

class syslog_socket {
public:
	explicit syslog_socket(std::string path = "/dev/log") : path_(std::move(path)) {}
	syslog_socket(const syslog_socket &) = delete;
	syslog_socket &operator=(const syslog_socket &) = delete;
	~syslog_socket();

	enum outcome {
		sent,
		dropped,     /* the daemon's queue is full: the line is counted, not sent */
		unreachable, /* no daemon at the path: the caller writes the line elsewhere */
	};
	// One line (without its newline) at a priority of facility daemon, as
	// "ds-host[PID]"; a line longer than a datagram takes goes in parts,
	// each marked "[part i/n]". why: the reason, when it is unreachable.
	outcome send(int priority, const std::string &line, std::string *why = nullptr);

	// Lines dropped since the daemon last took one; the count starts again.
	size_t take_dropped();

private:
	bool connect_socket(std::string *why);
	outcome send_datagram(const std::string &datagram, std::string *why);

	std::string path_;
	int fd_ = -1;
	size_t dropped_ = 0;
};

// The parts of a line for datagrams of at most `most` bytes of text each,
// never cut inside a UTF-8 character, marked "[part i/n]" when more than one.
std::string syslog_part(const std::string &line, size_t most, size_t index, size_t *count);

} // namespace ds_host
