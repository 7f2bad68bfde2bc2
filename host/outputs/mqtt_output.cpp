// --mqtt URL: each batch published with QoS 1; a delivery only once the
// broker's PUBACK has arrived.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/common/signals.h"
#include "host/outputs/mqtt_url.h"
#include "host/outputs/output.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

/* A password file's password: its first line, without a CR a file written
 * on another system ends it with. */
std::string password_in(const std::string &path)
{
	std::ifstream in(path);
	std::string password;
	std::getline(in, password);
	if (!password.empty() && password.back() == '\r')
		password.pop_back();
	return password;
}

/* A close that gives no reason (3.1.1, or a broker that says none) is a
 * takeover by a client of the same ID only when it comes soon after a
 * connect accepted, again and again: a broker's restart closes once. */
constexpr std::chrono::seconds soon_after_connack(5);
constexpr int closes_that_suggest_a_takeover = 3;

/* How long a broker's node may take to answer a connect after its restart. */
constexpr long answer_after_restart_ms = 5000;

/* The reason in the text OpenSSL gave the library ("OpenSSL Error[0]:
 * error:0A000086:SSL routines::certificate verify failed"), or the text. */
std::string openssl_reason(const std::string &text)
{
	size_t colons = text.rfind("::");
	if (colons != std::string::npos)
		return text.substr(colons + 2);
	size_t colon = text.rfind(':');
	return colon != std::string::npos && colon + 1 < text.size() ? text.substr(colon + 1)
								     : text;
}

bool contains(const std::string &text, const char *part)
{
	return text.find(part) != std::string::npos;
}

struct mosquitto_library {
	mosquitto_library() { mosquitto_lib_init(); }
	~mosquitto_library() { mosquitto_lib_cleanup(); }
};

/* The output's settings, read once from its rows' values. */
struct mqtt_settings {
	std::string ca, cert, key, password_file, client_id, protocol, user;
	long keepalive_s = 0, connect_timeout_ms = 0, delivery_timeout_ms = 0;
};
mqtt_settings read_mqtt_settings(const setting_values &values);

/* A TCP connect's failure: what a refused or unreachable broker gives. */
bool connect_failure(int error)
{
	return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH ||
	       error == ETIMEDOUT || error == ENETDOWN || error == EHOSTDOWN;
}

/*
 * Driven from the host's loop: a delivery connects (unless a connection is
 * open), publishes once the CONNACK came and ends with the PUBACK; between
 * deliveries the connection kept open is serviced. Each call does what the
 * socket allows now and returns: libmosquitto's connect is its non-blocking
 * one and its loop is called in its parts (read, write, keepalive).
 */
class mqtt_output : public output {
public:
	mqtt_output(const std::string &url, const output_context &context)
		: shown_(show_url(url)), settings_(read_mqtt_settings(context.settings))
	{
		static mosquitto_library once;
		parse_mqtt_url(url, &url_);
		client_id_ = settings_.client_id; /* "": the broker's own */
		user_ = url_.user.empty() ? settings_.user : url_.user;
		version_ = settings_.protocol == "3.1.1" ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
		make_client();
	}
	~mqtt_output() override
	{
		if (client_) {
			if (connected_)
				mosquitto_disconnect(client_);
			mosquitto_destroy(client_);
		}
	}
	/* libmosquitto holds this: no copy (output has none), no move */
	mqtt_output(mqtt_output &&) = delete;

	void begin(const std::string &line, const std::string &key) override
	{
		done_ = false;
		if (!client_)
			make_client();
		if (!client_) {
			finish(delivery_result::failed("cannot make an MQTT client"));
			return;
		}
		line_ = line; /* published once the CONNACK came */
		key_ = key;
		delivery_deadline_ =
			clock::now() + std::chrono::milliseconds(settings_.delivery_timeout_ms);
		publish_after_connect_ = true;
		if (connected_)
			publish();
		else
			start_connect(delivery_deadline_);
	}

	bool take_result(delivery_result *result) override
	{
		if (!done_)
			return false;
		*result = std::move(result_);
		done_ = false;
		return true;
	}

	/* The socket while a delivery is under way or a connection is open;
	 * the time of the connect's or the delivery's deadline, and of the
	 * next keepalive ping, which goes out between deliveries too. */
	void add_waits(const output_waits &waits) override
	{
		if (phase_ == mqtt_phase::idle && !connected_)
			return; /* nothing open */
		int fd = client_ ? mosquitto_socket(client_) : -1;
		if (fd < 0) { /* gone: said at once */
			waits.by(clock::now());
			return;
		}
		/* a connect under way is told by the socket's turning writable */
		bool writing = mosquitto_want_write(client_) ||
			       (phase_ == mqtt_phase::connecting && !tcp_settled_);
		waits.want(fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)));
		waits.by(next_keepalive());
		if (phase_ == mqtt_phase::connecting)
			waits.by(connect_deadline_);
		else if (phase_ == mqtt_phase::publishing)
			waits.by(delivery_deadline_);
	}

	void advance(const struct pollfd *fds, size_t count) override
	{
		int fd = client_ ? mosquitto_socket(client_) : -1;
		short revents = 0;
		for (size_t i = 0; i < count; i++)
			if (fd >= 0 && fds[i].fd == fd)
				revents = static_cast<short>(revents | fds[i].revents);
		switch (phase_) {
		case mqtt_phase::connecting: advance_connect(revents); break;
		case mqtt_phase::publishing: advance_publish(revents); break;
		case mqtt_phase::idle: service(revents); break;
		}
	}

	/* what a delivery under way has sent may be half a packet: no use again */
	void abandon() override
	{
		if (phase_ == mqtt_phase::idle)
			return;
		drop_connection();
		finish(stopped_during_delivery());
	}

	/* The connect of a delivery, driven here alone. */
	bool try_connect(std::string *found) override
	{
		done_ = false;
		if (!client_)
			make_client();
		if (!client_) {
			*found = "cannot make an MQTT client";
			return false;
		}
		publish_after_connect_ = false;
		start_connect(clock::now() +
			      std::chrono::milliseconds(settings_.connect_timeout_ms));
		run_alone();
		delivery_result connecting;
		take_result(&connecting);
		if (connecting.status != 0) {
			*found = connecting.error;
			return false;
		}
		*found = shown_ + ": connected and logged in" +
			 (user_.empty() ? std::string() : " as '" + one_line(user_) + "'") +
			 ", client ID '" + one_line(client_id_) + "'";
		drop_connection();
		return true;
	}

private:
	using clock = output_clock;

	enum class mqtt_phase {
		idle,       /* no delivery under way; an open connection is serviced */
		connecting, /* waiting for the CONNACK */
		publishing, /* the batch sent, waiting for its PUBACK */
	};

	void finish(delivery_result result)
	{
		result_ = std::move(result);
		done_ = true;
		phase_ = mqtt_phase::idle;
		waiting_mid_ = -1;
		line_.clear();
		key_.clear();
	}

	/* For --check --connect, before the host's loop runs: a poll of its own. */
	void run_alone()
	{
		while (!done_) {
			if (stop_requested) {
				abandon();
				return;
			}
			std::vector<struct pollfd> fds;
			clock::time_point due = clock::time_point::max();
			add_waits({&fds, &due});
			long long left =
				std::chrono::ceil<std::chrono::milliseconds>(due - clock::now())
					.count();
			int timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
			if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
				int error = errno;
				drop_connection();
				finish(delivery_result::failed(error_text("cannot wait", error)));
				return;
			}
			advance(fds.data(), fds.size());
		}
	}

	/* libmosquitto sends its ping once a keepalive passed since it last
	 * sent anything (counted in whole seconds): a moment after that, the
	 * loop is asked again */
	clock::time_point next_keepalive() const
	{
		return last_sent_ + std::chrono::seconds(settings_.keepalive_s) +
		       std::chrono::milliseconds(20);
	}

	/* What the socket got, handed to the library as its own loop
	 * (mosquitto_loop) would, then its keepalive: the library's error, or
	 * MOSQ_ERR_SUCCESS; errno of its failure in library_errno_. */
	int move_packets(short revents)
	{
		if (!client_ || mosquitto_socket(client_) < 0)
			return MOSQ_ERR_NO_CONN;
		/* while TLS shakes hands the library moves it on in its read,
		 * whichever way the socket is ready */
		bool handshake = url_.tls && phase_ == mqtt_phase::connecting;
		int rc = MOSQ_ERR_SUCCESS;
		if ((revents & (POLLIN | POLLERR | POLLHUP)) ||
		    (handshake && (revents & POLLOUT))) {
			rc = mosquitto_loop_read(client_, 1);
			library_errno_ = errno;
			if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0)
				return rc;
		}
		if (revents & POLLOUT) {
			bool had_output = mosquitto_want_write(client_);
			rc = mosquitto_loop_write(client_, 1);
			library_errno_ = errno;
			if (had_output)
				last_sent_ = clock::now();
			if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0)
				return rc;
		}
		if (clock::now() >= next_keepalive())
			last_sent_ = clock::now(); /* the library pings now */
		rc = mosquitto_loop_misc(client_);
		library_errno_ = errno;
		return rc;
	}

	/* Why the socket failed: its own error, or the one the library's
	 * first TLS write took from it (a refusal on this machine comes before
	 * the connect returns), which the library keeps to itself. */
	int socket_error() const
	{
		int error = 0;
		socklen_t size = sizeof error;
		int fd = mosquitto_socket(client_);
		if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
			error = errno;
		return error != 0 ? error : first_write_error_;
	}

	/* A connection for a delivery or a --check --connect, the CONNACK
	 * awaited by advance_connect. */
	void start_connect(clock::time_point deadline)
	{
		phase_ = mqtt_phase::connecting;
		connect_deadline_ = std::min(
			deadline,
			clock::now() + std::chrono::milliseconds(settings_.connect_timeout_ms));
		if (client_used_)
			make_client(); /* a connection lost between deliveries */
		if (url_.tls && tls_error_.empty())
			tls_error_ = unreadable_tls_file(); /* gone since the client was made */
		if (!tls_error_.empty()) {
			make_client(); /* the files may be back (a certificate rotated) */
			if (!tls_error_.empty()) {
				finish(delivery_result::failed(shown_ + ": " + tls_error_ +
							       "; no connection without TLS"));
				return;
			}
		}
		connack_ = -1;
		disconnect_reason_ = 0;
		library_error_.clear();
		tls_answer_ = false;
		tcp_settled_ = false;
		client_used_ = true;
		errno = 0;
		/* a host name is resolved here, waiting for the resolver; an
		 * address is not */
		int rc = mosquitto_connect_bind_async(client_, url_.host.c_str(), url_.port,
						      static_cast<int>(settings_.keepalive_s),
						      nullptr);
		int error = errno;
		if (rc != MOSQ_ERR_SUCCESS) {
			finish(failed_to_connect(
				"cannot connect: " +
				std::string(rc == MOSQ_ERR_ERRNO ? std::strerror(error)
					    : rc == MOSQ_ERR_EAI ? "cannot resolve the host"
								 : mosquitto_strerror(rc))));
			return;
		}
		first_write_error_ = url_.tls && connect_failure(error) ? error : 0;
		last_sent_ = clock::now(); /* the library's keepalive counts from here */
	}

	void advance_connect(short revents)
	{
		if (revents & (POLLOUT | POLLERR | POLLHUP))
			tcp_settled_ = true; /* connected, or not */
		/* the connect failed: said as such, not as a connection lost; a
		 * reset comes after a connect, and is the library's to say */
		int taken = 0;
		if (revents & (POLLERR | POLLHUP)) {
			taken = socket_error();
			if (taken != 0 && taken != ECONNRESET && taken != EPIPE) {
				finish(failed_to_connect("cannot connect: " +
							 std::string(std::strerror(taken))));
				return;
			}
		}
		if (!url_.tls && (revents & POLLIN))
			tls_answer_ = tls_answer_ || answered_in_tls();
		int rc = move_packets(revents);
		if (connack_ >= 0) {
			connack_came();
			return;
		}
		/* a TLS handshake on a socket that was reset is retried by the
		 * library for ever: nothing more can come */
		bool gone = rc != MOSQ_ERR_SUCCESS || (revents & POLLHUP) ||
			    mosquitto_socket(client_) < 0;
		if (gone) {
			int error = rc == MOSQ_ERR_ERRNO ? library_errno_ : taken;
			std::string why =
				error != 0
					? std::strerror(error)
					: mosquitto_strerror(
						  rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST);
			if (url_.tls && (rc == MOSQ_ERR_TLS || contains(library_error_, "SSL"))) {
				finish(failed_to_connect(tls_failure(), false));
				return;
			}
			std::string advice;
			if (!url_.tls && (tls_answer_ || error == ECONNRESET))
				/* a TLS listener resets a plain CONNECT it cannot read,
				 * or answers it with a TLS alert */
				advice = ": the broker seems to expect TLS (mqtts://)";
			else if (version_ == MQTT_PROTOCOL_V5)
				advice = "; closed before it answered the MQTT 5 connect: the "
					 "broker may speak only 3.1.1 (give --mqtt-protocol 3.1.1)";
			finish(failed_to_connect("connection lost: " + why + advice));
			return;
		}
		if (clock::now() >= connect_deadline_)
			finish(failed_to_connect("no answer to the connection within " +
						 std::to_string(settings_.connect_timeout_ms) +
						 " ms" + short_connect_timeout()));
	}

	/* A cluster's node answers a connect only seconds after its restart
	 * (NATS some 4 s); a connect given up on is still taken by the broker
	 * later, and then takes the client ID from the next one. */
	std::string short_connect_timeout() const
	{
		if (settings_.connect_timeout_ms >= answer_after_restart_ms)
			return {};
		return "; a broker may answer only seconds after its restart, and takes the "
		       "connect given up on later, from the next one of this client ID: give "
		       "--connect-timeout " +
		       std::to_string(answer_after_restart_ms) + " or more";
	}

	void connack_came()
	{
		if (connack_ != 0) {
			/* libmosquitto gives a 3.1.1 broker's "unacceptable protocol
			 * version" to an MQTT 5 connect as MQTT 5's 0x84 */
			bool protocol = version_ == MQTT_PROTOCOL_V5 &&
					connack_ == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
			finish(failed_to_connect(
				"the broker refused the connection: " +
				std::string(version_ == MQTT_PROTOCOL_V5
						    ? mosquitto_reason_string(connack_)
						    : mosquitto_connack_string(connack_)) +
				(protocol ? ": the broker may speak only 3.1.1 (give "
					    "--mqtt-protocol 3.1.1)"
					  : "")));
			return;
		}
		connack_at_ = clock::now();
		if (publish_after_connect_)
			publish();
		else
			finish({}); /* try_connect's */
	}

	void advance_publish(short revents)
	{
		int rc = move_packets(revents);
		if (acked_) {
			finish(acknowledged());
			return;
		}
		if (rc != MOSQ_ERR_SUCCESS) {
			finish(lost(
				std::string("the broker went away before its acknowledgement (") +
				mosquitto_strerror(rc) + ")"));
			return;
		}
		if (!connected_) {
			finish(lost("the broker went away before its acknowledgement"));
			return;
		}
		if (clock::now() >= delivery_deadline_) {
			drop_connection();
			finish(delivery_result::failed(
				shown_ + ": no acknowledgement within " +
				std::to_string(settings_.delivery_timeout_ms) + " ms"));
		}
	}

	/* Between deliveries the connection is serviced: keepalive pings go
	 * out and their answers are read, and a connection the broker or the
	 * network lost is noticed, so that the next batch connects anew. */
	void service(short revents)
	{
		if (!client_ || !connected_)
			return;
		int rc = move_packets(revents);
		if (rc == MOSQ_ERR_SUCCESS && connected_)
			return;
		if (disconnect_reason_ == MQTT_RC_SESSION_TAKEN_OVER)
			_log(NORV_LOG_ERROR,
			     "ds-host: %s: another client connected with the client ID '%s', and "
			     "the broker dropped this one (give each host its own, "
			     "--mqtt-client-id)\n",
			     shown_.c_str(), one_line(client_id_).c_str());
		else if (broker_reason())
			_log(NORV_LOG_NOTICE, "ds-host: %s: the broker closed the connection: %s\n",
			     shown_.c_str(), mosquitto_reason_string(disconnect_reason_));
		else /* 3.1.1 gives no reason, nor does every MQTT 5 broker */
			_log(NORV_LOG_NOTICE, "ds-host: %s: the broker closed the connection%s\n",
			     shown_.c_str(), closed_without_reason().c_str());
		drop_connection();
	}

	/* A client of its own for each connection: one that reconnected would
	 * send its unacknowledged messages again, and the host then publishes
	 * the same batch once more. */
	void make_client()
	{
		if (client_)
			mosquitto_destroy(client_);
		client_ = mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), true,
					this);
		client_used_ = false;
		if (!client_)
			return;
		mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, version_);
		mosquitto_connect_v5_callback_set(client_, on_connect);
		mosquitto_disconnect_v5_callback_set(client_, on_disconnect);
		mosquitto_publish_v5_callback_set(client_, on_publish);
		mosquitto_log_callback_set(client_, on_log);
		if (!user_.empty()) {
			std::string password = read_password();
			mosquitto_username_pw_set(client_, user_.c_str(),
						  password_given_ ? password.c_str() : nullptr);
			std::fill(password.begin(), password.end(), '\0');
		}
		tls_error_ = url_.tls ? set_up_tls() : std::string();
	}

	/* A CA, certificate or key file that cannot be read, said; or "". */
	std::string unreadable_tls_file() const
	{
		for (const std::string *file : {&settings_.ca, &settings_.cert, &settings_.key})
			if (!file->empty() && access(file->c_str(), R_OK) != 0)
				return "cannot read '" + *file + "': " + std::strerror(errno);
		return {};
	}

	/* TLS for a new client; why it cannot be had, or "". A client whose
	 * TLS could not be set up would connect in plain text, password and
	 * all: it never connects (start_connect). */
	std::string set_up_tls()
	{
		const std::string &ca = settings_.ca;
		const std::string &cert = settings_.cert;
		const std::string &key = settings_.key;
		std::string unreadable = unreadable_tls_file();
		if (!unreadable.empty())
			return unreadable;
		if (cert.empty() != key.empty())
			return "a client certificate needs its key (--mqtt-cert with --mqtt-key)";
		int rc = mosquitto_tls_set(client_, ca.empty() ? nullptr : ca.c_str(),
					   ca.empty() ? "/etc/ssl/certs" : nullptr,
					   cert.empty() ? nullptr : cert.c_str(),
					   key.empty() ? nullptr : key.c_str(), nullptr);
		if (rc != MOSQ_ERR_SUCCESS)
			return std::string("TLS cannot be set up: ") + mosquitto_strerror(rc);
		return {};
	}

	/* MQTT 5 carries the batch's key as a user property; 3.1.1 has none */
	void publish()
	{
		int mid = 0;
		acked_ = false;
		publish_reason_ = 0;
		mosquitto_property *properties = nullptr;
		if (version_ == MQTT_PROTOCOL_V5 && !key_.empty())
			mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
							   "Idempotency-Key", key_.c_str());
		int rc = mosquitto_publish_v5(client_, &mid, url_.topic.c_str(),
					      static_cast<int>(line_.size()), line_.data(), 1,
					      false, properties);
		mosquitto_property_free_all(&properties);
		if (rc == MOSQ_ERR_OVERSIZE_PACKET) {
			finish(refused_for_good(
				shown_ + ": the batch of " + std::to_string(line_.size()) +
				" bytes is larger than the broker takes" +
				(maximum_packet_
					 ? " (its Maximum Packet Size is " +
						   std::to_string(maximum_packet_) + " bytes)"
					 : std::string()) +
				"; give a smaller wifi_segments"));
			return;
		}
		if (rc != MOSQ_ERR_SUCCESS) {
			drop_connection();
			finish(delivery_result::failed(
				shown_ + ": cannot publish: " + mosquitto_strerror(rc)));
			return;
		}
		phase_ = mqtt_phase::publishing;
		waiting_mid_ = mid;
		last_sent_ = clock::now();
	}

	/* The PUBACK's outcome. */
	delivery_result acknowledged() const
	{
		if (publish_reason_ < 0x80)
			return {};
		/* MQTT 5: acknowledged, and refused */
		delivery_result refused =
			delivery_result::failed(shown_ + ": the broker refused the batch: " +
						mosquitto_reason_string(publish_reason_) +
						" (reason code " + hex(publish_reason_) + ")");
		/* not authorized, a topic or a payload it never takes: not soon */
		refused.refused = publish_reason_ == MQTT_RC_NOT_AUTHORIZED ||
				  publish_reason_ == MQTT_RC_TOPIC_NAME_INVALID ||
				  publish_reason_ == MQTT_RC_PAYLOAD_FORMAT_INVALID;
		return refused;
	}

	static delivery_result refused_for_good(const std::string &why)
	{
		delivery_result refused = delivery_result::failed(why);
		refused.refused = true;
		return refused;
	}

	/* A failure of the connection, with what the broker or the library said. */
	delivery_result lost(const std::string &what)
	{
		std::string why = shown_ + ": " + what;
		if (disconnect_reason_ == MQTT_RC_SESSION_TAKEN_OVER)
			why += ": another client connected with the client ID '" + client_id_ +
			       "' (give each host its own, --mqtt-client-id)";
		else if (broker_reason())
			why += ": " + std::string(mosquitto_reason_string(disconnect_reason_));
		else
			why += closed_without_reason();
		drop_connection();
		return delivery_result::failed(why);
	}

	std::string read_password()
	{
		std::string password;
		const std::string &password_file = settings_.password_file;
		if (!password_file.empty()) {
			password = password_in(password_file);
			password_given_ = !password.empty();
		} else if (const char *env = getenv("DS_MQTT_PASSWORD")) {
			password = env;
			password_given_ = true;
		}
		return password;
	}

	delivery_result failed_to_connect(const std::string &what, bool with_library_error = true)
	{
		std::string why = shown_ + ": " + what;
		if (with_library_error && !library_error_.empty())
			why += " (" + library_error_ + ")";
		drop_connection();
		return delivery_result::failed(why);
	}

	/* A handshake that failed, said for what is to be checked. */
	std::string tls_failure() const
	{
		std::string reason = openssl_reason(library_error_);
		std::string said = "cannot connect over TLS: ";
		if (contains(reason, "certificate verify failed"))
			return said + reason + ": check " +
			       (settings_.ca.empty() ? std::string("the system's CA certificates")
						     : "mqtt_ca (" + settings_.ca + ")");
		/* what a plain listener gives a ClientHello: nothing but its close */
		if (library_error_.empty() || contains(reason, "unexpected eof"))
			return said + "the broker closed the connection in the handshake: this "
				      "port does not speak TLS";
		if (contains(reason, "wrong version number") || contains(reason, "packet length") ||
		    contains(reason, "record layer") || contains(reason, "http request"))
			return said + "TLS expected, the broker answered in plain text (" + reason +
			       ")";
		return said + reason;
	}

	/* The first bytes of a broker's answer to a plain CONNECT are a TLS
	 * record (an alert, a handshake), not a CONNACK. */
	bool answered_in_tls() const
	{
		int fd = mosquitto_socket(client_);
		unsigned char first[2];
		return fd >= 0 && recv(fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT) == 2 &&
		       (first[0] == 0x15 || first[0] == 0x16) && first[1] == 0x03;
	}

	/* After "the broker closed the connection": nothing, or the takeover
	 * a run of closes each soon after its connect suggests. */
	std::string closed_without_reason()
	{
		bool soon = connack_at_ != clock::time_point{} &&
			    clock::now() - connack_at_ <= soon_after_connack;
		quick_closes_ = soon ? quick_closes_ + 1 : 0;
		connack_at_ = {};
		if (quick_closes_ < closes_that_suggest_a_takeover)
			return {};
		return ", " + std::to_string(quick_closes_) + " times in a row each within " +
		       std::to_string(soon_after_connack.count()) +
		       " s of its connect: another client with this ID may be connecting (client "
		       "ID '" +
		       one_line(client_id_) + "'; give each host its own, --mqtt-client-id)";
	}

	void drop_connection()
	{
		mosquitto_disconnect(client_);
		connected_ = false;
		make_client(); /* what the old one still holds is never sent */
	}

	/* The broker said why in its DISCONNECT (MQTT 5, a reason code of
	 * 0x80 or more); else the library's own error, or nothing, is there. */
	bool broker_reason() const
	{
		return version_ == MQTT_PROTOCOL_V5 && disconnect_reason_ >= 0x80;
	}

	static std::string hex(int code)
	{
		static const char digits[] = "0123456789abcdef";
		return std::string("0x") + digits[(code >> 4) & 15] + digits[code & 15];
	}

	static void on_connect(struct mosquitto *, void *self, int rc, int,
			       const mosquitto_property *properties)
	{
		mqtt_output *out = static_cast<mqtt_output *>(self);
		out->connack_ = rc;
		out->connected_ = rc == 0;
		uint32_t most = 0;
		out->maximum_packet_ =
			mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
						      &most, false)
				? most
				: 0;
	}
	static void on_disconnect(struct mosquitto *, void *self, int rc,
				  const mosquitto_property *)
	{
		mqtt_output *out = static_cast<mqtt_output *>(self);
		out->connected_ = false;
		out->disconnect_reason_ = rc;
	}
	static void on_publish(struct mosquitto *, void *self, int mid, int reason,
			       const mosquitto_property *)
	{
		mqtt_output *out = static_cast<mqtt_output *>(self);
		if (mid == out->waiting_mid_) {
			out->acked_ = true;
			out->publish_reason_ = reason;
		}
	}
	static void on_log(struct mosquitto *, void *self, int level, const char *text)
	{
		if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
			static_cast<mqtt_output *>(self)->library_error_ = text;
	}

	std::string shown_;
	mqtt_settings settings_;
	std::string tls_error_;         /* why the client has no TLS, for an mqtts:// URL */
	clock::time_point last_sent_{}; /* the last packet the library sent, about */
	mqtt_url url_;
	std::string client_id_;
	std::string user_;
	int version_ = MQTT_PROTOCOL_V5;
	struct mosquitto *client_ = nullptr;
	bool password_given_ = false;
	bool connected_ = false;
	int connack_ = -1;
	int waiting_mid_ = -1;
	bool acked_ = false;
	int publish_reason_ = 0;
	int disconnect_reason_ = 0;
	uint32_t maximum_packet_ = 0;
	std::string library_error_;
	int library_errno_ = 0; /* errno of the library's last call */

	mqtt_phase phase_ = mqtt_phase::idle;
	bool publish_after_connect_ = false; /* false: try_connect's connect */
	std::string line_, key_;             /* the batch under way */
	clock::time_point connect_deadline_{}, delivery_deadline_{};
	bool tcp_settled_ = false; /* the socket turned writable, or failed */
	bool client_used_ = false; /* the client has been connected once */
	int first_write_error_ = 0;
	bool tls_answer_ = false;        /* a plain CONNECT answered in TLS */
	clock::time_point connack_at_{}; /* the connection's CONNACK, while it is open */
	int quick_closes_ = 0;           /* closes in a row, each soon after its CONNACK */
	delivery_result result_;
	bool done_ = false;
};

std::string check_mqtt_url(const std::string &url)
{
	mqtt_url parsed;
	std::string refused = parse_mqtt_url(url, &parsed);
	if (!refused.empty())
		return refused + ", got '" + show_url(url) + "'";
	if (parsed.has_password) /* or a vhost:user not encoded: ':' is the same either way */
		return "a password in the URL would show in process lists: give it in "
		       "DS_MQTT_PASSWORD or --mqtt-password-file (for RabbitMQ's vhost:user, "
		       "give vhost%3Auser@ in the URL or --mqtt-user vhost:user)";
	return {};
}

bool is_mqtts(const std::string &url) { return url.rfind("mqtts://", 0) == 0; }

/* The password goes to a broker the host logs in to as a user. */
std::string password_sent(const std::string &url, const setting_values &settings)
{
	mqtt_url parsed;
	parse_mqtt_url(url, &parsed);
	mqtt_settings s = read_mqtt_settings(settings);
	bool password = !s.password_file.empty() || getenv("DS_MQTT_PASSWORD");
	return password && (!parsed.user.empty() || !s.user.empty()) ? "the MQTT password"
								     : std::string();
}

/* Its files were read when their flags were taken; a user needs a password. */
std::string preflight_password(const std::string &url, const setting_values &settings)
{
	mqtt_url parsed;
	parse_mqtt_url(url, &parsed);
	mqtt_settings s = read_mqtt_settings(settings);
	if ((!parsed.user.empty() || !s.user.empty()) && s.password_file.empty() &&
	    !getenv("DS_MQTT_PASSWORD"))
		return std::string(parsed.user.empty() ? "--mqtt-user" : "the MQTT URL") +
		       " names a user, but no password is set (DS_MQTT_PASSWORD or "
		       "--mqtt-password-file)";
	return {};
}

/* libmosquitto takes a client certificate and its key together: one of the
 * two alone would leave the client without TLS. */
std::string check_mqtt_settings(const std::string &url, const setting_values &values)
{
	mqtt_settings s = read_mqtt_settings(values);
	mqtt_url parsed;
	if (parse_mqtt_url(url, &parsed).empty() && !parsed.user.empty() && !s.user.empty())
		return "the MQTT user is in the URL and in --mqtt-user: give it once";
	if (!s.cert.empty() && s.key.empty())
		return "--mqtt-cert without --mqtt-key: a client certificate needs its key";
	if (s.cert.empty() && !s.key.empty())
		return "--mqtt-key without --mqtt-cert: a key is of a client certificate";
	return {};
}

/* Two clients of one ID at one broker take the connection from each other
 * in turns. */
std::string client_id_at_broker(const std::string &url, const setting_values &values)
{
	mqtt_url parsed;
	std::string id = read_mqtt_settings(values).client_id;
	if (id.empty() || !parse_mqtt_url(url, &parsed).empty())
		return {};
	return "the client ID '" + id + "' at " + parsed.host + ":" + std::to_string(parsed.port) +
	       " (a broker lets one client of an ID on at a time: give each instance its own "
	       "mqtt_client_id)";
}

std::unique_ptr<output> make_mqtt_output(const std::string &url, const output_context &context)
{
	return std::make_unique<mqtt_output>(url, context);
}

/* The password's file: readable, with a password in its first line, and the
 * only source of it. Never shown. */
std::string take_password_file(setting_values &values, const flag &f, const std::string &path)
{
	std::string refused = take_readable_file(values, f, path);
	if (!refused.empty())
		return refused;
	std::string first = password_in(path);
	if (first.empty())
		return "--mqtt-password-file '" + path + "' has no password in its first line";
	std::fill(first.begin(), first.end(), '\0');
	if (getenv("DS_MQTT_PASSWORD"))
		return "the MQTT password comes from DS_MQTT_PASSWORD or "
		       "--mqtt-password-file, not both";
	return {};
}

std::string take_protocol(setting_values &values, const flag &f, const std::string &version)
{
	if (version != "5" && version != "3.1.1")
		return "--mqtt-protocol expects 5 or 3.1.1, got '" + version + "'";
	values.set(f, version);
	return {};
}

/* the rows, in this order */
enum mqtt_row {
	mqtt_ca,
	mqtt_cert,
	mqtt_key,
	mqtt_password_file,
	mqtt_keepalive,
	mqtt_protocol,
	mqtt_client_id,
	mqtt_user
};

const flag mqtt_settings_rows[] = {
	{"--mqtt-ca", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr, take_readable_file,
	 "the same for mqtts:// (default: the system's)", 0, output_setting},
	{"--mqtt-cert", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr,
	 take_readable_file,
	 "with --mqtt-key: the client's certificate for mqtts://\n"
	 "(PEM), for a broker that requires one",
	 0, output_setting},
	{"--mqtt-key", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr, take_readable_file,
	 "the private key of --mqtt-cert (PEM, unencrypted)", 0, output_setting},
	{"--mqtt-password-file", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr,
	 take_password_file,
	 "the MQTT password, first line (default: the\n"
	 "environment variable DS_MQTT_PASSWORD; never on the\n"
	 "command line, never printed)",
	 2, output_setting},
	{"--mqtt-keepalive", nullptr, "S", "60", flag_kind::number, 5, 65535, "seconds", nullptr,
	 "a ping when the connection was idle that long; the\n"
	 "host answers between batches too (default: {default})",
	 0, output_setting},
	{"--mqtt-protocol", nullptr, "V", "5", flag_kind::text, 0, 0, nullptr, take_protocol,
	 "5 (the default): a refusal in the broker's acknowledgement\n"
	 "is a failed delivery; 3.1.1 for an older broker",
	 0, output_setting},
	{"--mqtt-client-id", nullptr, "ID", "ds-host-{hostname}-{instance}", flag_kind::text, 0, 0,
	 nullptr, nullptr,
	 "the MQTT client ID, one per router and instance: a\n"
	 "broker lets one client of an ID on (default:\n"
	 "{default})",
	 0, output_setting | identity_text},
	{"--mqtt-user", nullptr, "USER", nullptr, flag_kind::text, 0, 0, nullptr, nullptr,
	 "the MQTT user name, instead of the URL's user part,\n"
	 "which is percent-decoded (RabbitMQ's vhost:user is\n"
	 "--mqtt-user vhost:user, or vhost%3Auser@ in the URL)",
	 0, output_setting | identity_text},
};
static_assert(sizeof(mqtt_settings_rows) / sizeof(mqtt_settings_rows[0]) == mqtt_user + 1);

mqtt_settings read_mqtt_settings(const setting_values &values)
{
	mqtt_settings s;
	s.ca = values.text(mqtt_settings_rows[mqtt_ca]);
	s.cert = values.text(mqtt_settings_rows[mqtt_cert]);
	s.key = values.text(mqtt_settings_rows[mqtt_key]);
	s.password_file = values.text(mqtt_settings_rows[mqtt_password_file]);
	s.client_id = values.text(mqtt_settings_rows[mqtt_client_id]);
	s.protocol = values.text(mqtt_settings_rows[mqtt_protocol]);
	s.user = values.text(mqtt_settings_rows[mqtt_user]);
	s.keepalive_s = values.number(mqtt_settings_rows[mqtt_keepalive]);
	s.connect_timeout_ms = values.number(network_settings.rows[connect_timeout]);
	s.delivery_timeout_ms = values.number(network_settings.rows[delivery_timeout]);
	return s;
}

} // namespace

/* its row in the registry (output.cpp) */
extern const output_kind mqtt_output_kind = {
	"--mqtt",
	"mqtt",
	"URL",
	"publish each batch with QoS 1 to\n"
	"mqtt://[user@]host[:port]/topic (or mqtts://);\n"
	"delivered once the broker's PUBACK arrives; the\n"
	"password from DS_MQTT_PASSWORD or --mqtt-password-file",
	make_mqtt_output,
	check_mqtt_url,
	show_url,
	list_of(mqtt_settings_rows),
	network_settings,
	output_kind::with_network_settings,
	preflight_password,
	check_mqtt_settings,
	identity_use::topic,
	client_id_at_broker,
	true,
	is_mqtts,
	password_sent,
	nullptr,
};

} // namespace ds_host
