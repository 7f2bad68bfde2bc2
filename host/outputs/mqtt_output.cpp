// --mqtt URL: each batch published with QoS 1; a delivery only once the
// broker's PUBACK has arrived. The output's settings and its row are in
// mqtt_settings.cpp.
#include "host/outputs/mqtt_output.h"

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
#include <map>
#include <string>
#include <vector>

#include "host/common/signals.h"
#include "host/outputs/mqtt_url.h"
#include "host/outputs/output.h"
#include "host/outputs/tls_group.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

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

/* A connection of the output's own (for its presence, a heartbeat) that
 * failed is tried again after a pause that doubles up to this. */
constexpr std::chrono::seconds first_reconnect_pause(1);
constexpr std::chrono::seconds longest_reconnect_pause(60);

/* At a clean stop the "offline" text waits this long at most for its
 * acknowledgement (and no longer than a delivery may). */
constexpr std::chrono::seconds goodbye_waits_at_most(3);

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
		: shown_(show_url(url)), settings_(context.settings.mqtt),
		  network_(context.settings.network),
		  key_passphrase_(key_passphrase(context.settings.mqtt.tls))
	{
		static mosquitto_library once;
		parse_mqtt_url(url, &url_);
		client_id_ = settings_.client_id; /* "": the broker's own */
		user_ = url_.user.empty() ? settings_.user : url_.user;
		version_ = settings_.protocol == mqtt_protocol::v3_1_1 ? MQTT_PROTOCOL_V311
								       : MQTT_PROTOCOL_V5;
		make_client();
		if (presence())
			own_connect_at_ = clock::now(); /* "online" without waiting for a batch */
	}
	~mqtt_output() override
	{
		std::fill(key_passphrase_.begin(), key_passphrase_.end(), '\0');
		if (client_) {
			if (connected_ && presence()) {
				/* a reload's or a stop's last word, written now if the
				 * socket takes it; else no DISCONNECT, and the broker
				 * publishes the will instead */
				publish_goodbye();
				if (!mosquitto_want_write(client_))
					mosquitto_disconnect(client_);
			} else if (connected_) {
				mosquitto_disconnect(client_);
			}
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
			clock::now() + std::chrono::milliseconds(network_.delivery_timeout_ms);
		bool own_connect_under_way = phase_ == mqtt_phase::connecting;
		publish_after_connect_ = true;
		if (own_connect_under_way)
			return; /* the batch goes once its CONNACK came */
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
		if (phase_ == mqtt_phase::idle && !connected_) {
			if (own_connect_at_ != clock::time_point::max())
				waits.by(own_connect_at_);
			return; /* nothing open */
		}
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
		if (saying_goodbye_)
			waits.by(goodbye_deadline_);
	}

	void advance(const struct pollfd *fds, size_t count) override
	{
		int fd = client_ ? mosquitto_socket(client_) : -1;
		short revents = 0;
		for (size_t i = 0; i < count; i++)
			if (fd >= 0 && fds[i].fd == fd)
				revents = static_cast<short>(revents | fds[i].revents);
		if (saying_goodbye_) {
			advance_goodbye(revents);
			return;
		}
		if (phase_ == mqtt_phase::idle && !connected_ && clock::now() >= own_connect_at_) {
			connect_of_its_own();
			return;
		}
		switch (phase_) {
		case mqtt_phase::connecting: advance_connect(revents); break;
		case mqtt_phase::publishing: advance_publish(revents); break;
		case mqtt_phase::idle: service(revents); break;
		}
	}

	/* what a delivery under way has sent may be half a packet: no use
	 * again; with a will, closed without a DISCONNECT, so that the broker
	 * says "offline" at once */
	void abandon() override
	{
		if (phase_ == mqtt_phase::idle)
			return;
		if (presence())
			drop_connection_for_the_will();
		else
			drop_connection();
		finish(stopped_during_delivery());
	}

	/* The heartbeat's document, published retained on this connection;
	 * one that waits for a connection is replaced by the next. */
	bool publish_status(const std::string &document) override
	{
		if (settings_.heartbeat_topic.empty())
			return false;
		heartbeat_ = document;
		heartbeat_waits_ = true;
		/* else a connect of its own; one that presence's back-off holds waits */
		if (connected_ && phase_ != mqtt_phase::connecting)
			publish_heartbeat();
		else if (phase_ == mqtt_phase::idle &&
			 (!presence() || own_connect_at_ == clock::time_point::max()))
			own_connect_at_ = clock::now();
		return true;
	}

	/* A clean stop: "offline" published by the host itself, retained, and
	 * the connection closed once the broker acknowledged it, or at the
	 * goodbye's deadline without a DISCONNECT (the will says it then). */
	void say_goodbye() override
	{
		said_goodbye_ = true;
		own_connect_at_ = clock::time_point::max();
		if (!presence() || !client_)
			return;
		if (!connected_ || phase_ == mqtt_phase::connecting) {
			drop_connection_for_the_will();
			return;
		}
		goodbye_mid_ = publish_goodbye();
		if (goodbye_mid_ < 0) {
			drop_connection_for_the_will();
			return;
		}
		saying_goodbye_ = true;
		goodbye_acked_ = false;
		goodbye_deadline_ =
			clock::now() +
			std::min<clock::duration>(
				goodbye_waits_at_most,
				std::chrono::milliseconds(network_.delivery_timeout_ms));
	}

	bool saying_goodbye() const override { return saying_goodbye_; }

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
		checking_ = true; /* no "online": nothing is published */
		own_connect_at_ = clock::time_point::max();
		start_connect(clock::now() +
			      std::chrono::milliseconds(network_.connect_timeout_ms));
		run_alone();
		delivery_result connecting;
		take_result(&connecting);
		if (!connecting.delivered()) {
			*found = connecting.text();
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
		if (phase_ == mqtt_phase::connecting && !publish_after_connect_ && !checking_) {
			own_connect_failed(result.cause());
			return;
		}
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
			clock::now() + std::chrono::milliseconds(network_.connect_timeout_ms));
		if (client_used_)
			make_client(); /* a connection lost between deliveries */
		if (url_.tls && tls_error_.empty())
			tls_error_ = unreadable_tls_file(); /* gone since the client was made */
		if (!will_error_.empty()) {
			finish(delivery_result::failed(shown_ + ": " + will_error_));
			return;
		}
		if (!tls_error_.empty()) {
			make_client(); /* the files may be back (a certificate rotated) */
			if (!tls_error_.empty()) {
				finish(delivery_result::failed_at(
					shown_, tls_error_ + "; no connection without TLS"));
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
		/* a connect done at once (loopback) shakes hands inside the call:
		 * its failure is said as one in the loop is */
		if (rc == MOSQ_ERR_TLS && url_.tls) {
			finish(failed_to_connect(tls_failure(), false));
			return;
		}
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
						 std::to_string(network_.connect_timeout_ms) +
						 " ms")
				       .with_advice(short_connect_timeout()));
	}

	/* A cluster's node answers a connect only seconds after its restart
	 * (NATS some 4 s); a connect given up on is still taken by the broker
	 * later, and then takes the client ID from the next one. */
	std::string short_connect_timeout() const
	{
		if (network_.connect_timeout_ms >= answer_after_restart_ms)
			return {};
		return "a broker may answer only seconds after its restart, and takes the "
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
			/* its credentials, its client ID or its protocol: any batch fares so */
			delivery_result refused = failed_to_connect(
				"the broker refused the connection: " +
				std::string(version_ == MQTT_PROTOCOL_V5
						    ? mosquitto_reason_string(connack_)
						    : mosquitto_connack_string(connack_)) +
				(protocol ? ": the broker may speak only 3.1.1 (give "
					    "--mqtt-protocol 3.1.1)"
					  : ""));
			refused.kind = delivery_result::outcome::target_failure;
			finish(refused);
			return;
		}
		connack_at_ = clock::now();
		if (checking_) {
			finish({}); /* try_connect's */
			return;
		}
		reconnect_pause_ = first_reconnect_pause;
		own_connect_at_ = clock::time_point::max();
		own_connect_said_.clear();
		/* "online" before the first batch; its PUBACK holds nothing up */
		if (presence())
			publish_birth();
		if (heartbeat_waits_)
			publish_heartbeat();
		if (publish_after_connect_)
			publish();
		else
			phase_ = mqtt_phase::idle; /* a connect of its own: kept open */
	}

	void advance_publish(short revents)
	{
		int rc = move_packets(revents);
		if (acked_) {
			finish(acknowledged());
			return;
		}
		if (rc != MOSQ_ERR_SUCCESS) {
			finish(lost_in_publish(
				std::string("the broker went away before its acknowledgement (") +
				mosquitto_strerror(rc) + ")"));
			return;
		}
		if (!connected_) {
			finish(lost_in_publish("the broker went away before its acknowledgement"));
			return;
		}
		if (clock::now() >= delivery_deadline_) {
			drop_connection();
			finish(delivery_result::failed_at(
				shown_, "no acknowledgement within " +
						std::to_string(network_.delivery_timeout_ms) +
						" ms"));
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
		birth_mid_ = heartbeat_mid_ = goodbye_mid_ = -1; /* a new client counts anew */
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
		will_error_.clear();
		if (presence()) {
			int rc = mosquitto_will_set(client_, settings_.will_topic.c_str(),
						    static_cast<int>(settings_.will_payload.size()),
						    settings_.will_payload.data(), 1, true);
			if (rc != MOSQ_ERR_SUCCESS)
				will_error_ = std::string("the last will cannot be set: ") +
					      mosquitto_strerror(rc);
		}
	}

	/* A CA, certificate or key file that cannot be read, said; or "". */
	std::string unreadable_tls_file() const
	{
		for (const std::string *file :
		     {&settings_.tls.ca, &settings_.tls.cert, &settings_.tls.key})
			if (!file->empty() && access(file->c_str(), R_OK) != 0)
				return "cannot read '" + *file + "': " + std::strerror(errno);
		return {};
	}

	/* TLS for a new client; why it cannot be had, or "". A client whose
	 * TLS could not be set up would connect in plain text, password and
	 * all: it never connects (start_connect). */
	std::string set_up_tls()
	{
		const std::string &ca = settings_.tls.ca;
		const std::string &cert = settings_.tls.cert;
		const std::string &key = settings_.tls.key;
		std::string unreadable = unreadable_tls_file();
		if (!unreadable.empty())
			return unreadable;
		if (cert.empty() != key.empty())
			return "a client certificate needs its key (--mqtt-cert with --mqtt-key)";
		int rc =
			mosquitto_tls_set(client_, ca.empty() ? nullptr : ca.c_str(),
					  ca.empty() ? "/etc/ssl/certs" : nullptr,
					  cert.empty() ? nullptr : cert.c_str(),
					  key.empty() ? nullptr : key.c_str(), give_key_passphrase);
		if (rc == MOSQ_ERR_SUCCESS)
			rc = mosquitto_tls_opts_set(client_, 1 /* SSL_VERIFY_PEER */,
						    network_.tls_min_version == tls_version::v1_3
							    ? "tlsv1.3"
							    : "tlsv1.2",
						    nullptr);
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
			delivery_result refused = delivery_result::failed_at(
				shown_,
				"the batch of " + std::to_string(line_.size()) +
					" bytes is larger than the broker takes" +
					(maximum_packet_ ? " (its Maximum Packet Size is " +
								   std::to_string(maximum_packet_) +
								   " bytes)"
							 : std::string()),
				delivery_result::outcome::refused);
			refused.too_large = true; /* the host halves it, down to a row */
			finish(refused);
			return;
		}
		if (rc != MOSQ_ERR_SUCCESS) {
			drop_connection();
			finish(delivery_result::failed_at(shown_, std::string("cannot publish: ") +
									  mosquitto_strerror(rc)));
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
		/* not authorized, a topic or a payload it never takes: not soon */
		bool too_large = publish_reason_ == MQTT_RC_PACKET_TOO_LARGE;
		bool for_good = publish_reason_ == MQTT_RC_NOT_AUTHORIZED ||
				publish_reason_ == MQTT_RC_TOPIC_NAME_INVALID ||
				publish_reason_ == MQTT_RC_PAYLOAD_FORMAT_INVALID || too_large;
		delivery_result refused = delivery_result::failed_at(
			shown_,
			std::string("the broker refused the batch: ") +
				mosquitto_reason_string(publish_reason_) + " (reason code " +
				hex(publish_reason_) + ")",
			for_good ? delivery_result::outcome::refused
				 : delivery_result::outcome::retry);
		refused.too_large = too_large;
		return refused;
	}

	/* A failure of the connection, with what the broker or the library said. */
	delivery_result lost(const std::string &what)
	{
		std::string why = what;
		if (disconnect_reason_ == MQTT_RC_SESSION_TAKEN_OVER)
			why += ": another client connected with the client ID '" + client_id_ +
			       "' (give each host its own, --mqtt-client-id)";
		else if (broker_reason())
			why += ": " + std::string(mosquitto_reason_string(disconnect_reason_));
		else
			why += closed_without_reason();
		drop_connection();
		return delivery_result::failed_at(shown_, why);
	}

	/* A broker that closes with Packet too large (MQTT 5) refused the
	 * batch for its size: fewer rows may go. */
	delivery_result lost_in_publish(const std::string &what)
	{
		bool too_large = version_ == MQTT_PROTOCOL_V5 &&
				 disconnect_reason_ == MQTT_RC_PACKET_TOO_LARGE;
		delivery_result result = lost(what);
		if (too_large) {
			result.kind = delivery_result::outcome::refused;
			result.too_large = true;
		}
		return result;
	}

	std::string read_password()
	{
		std::string password;
		const std::string &password_file = settings_.password_file;
		if (!password_file.empty()) {
			password = first_line_of(password_file);
			password_given_ = !password.empty();
		} else if (const char *env = getenv("DS_MQTT_PASSWORD")) {
			password = env;
			password_given_ = true;
		}
		return password;
	}

	delivery_result failed_to_connect(const std::string &what, bool with_library_error = true)
	{
		std::string why = what;
		if (with_library_error && !library_error_.empty())
			why += " (" + library_error_ + ")";
		drop_connection();
		return delivery_result::failed_at(shown_, why);
	}

	/* A handshake that failed, said for what is to be checked. */
	std::string tls_failure() const
	{
		std::string reason = openssl_reason(library_error_);
		std::string said = "cannot connect over TLS: ";
		if (contains(reason, "certificate verify failed"))
			return said + reason + ": check " +
			       (settings_.tls.ca.empty()
					? std::string("the system's CA certificates")
					: "mqtt_ca (" + settings_.tls.ca + ")");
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
		connection_gone();
	}

	/* Closed without a DISCONNECT: the broker publishes the will. */
	void drop_connection_for_the_will() { connection_gone(); }

	void connection_gone()
	{
		connected_ = false;
		make_client(); /* what the old one still holds is never sent */
		/* presence wants a connection again, and a heartbeat that waits */
		if ((presence() || heartbeat_waits_) && !checking_ && !said_goodbye_ &&
		    !stop_requested) {
			own_connect_at_ =
				std::min(own_connect_at_, clock::now() + reconnect_pause_);
			reconnect_pause_ = std::min<std::chrono::seconds>(2 * reconnect_pause_,
									  longest_reconnect_pause);
		}
	}

	bool presence() const { return !settings_.will_topic.empty(); }

	/* A connect for the output's presence or a heartbeat, no batch in it;
	 * a delivery begun meanwhile takes it over (begin). */
	void connect_of_its_own()
	{
		own_connect_at_ = clock::time_point::max();
		done_ = false;
		publish_after_connect_ = false;
		if (!client_)
			make_client();
		if (!client_) {
			own_connect_failed("cannot make an MQTT client");
			return;
		}
		start_connect(clock::now() +
			      std::chrono::milliseconds(network_.connect_timeout_ms));
	}

	/* Said once per cause: the deliveries say their own failures. */
	void own_connect_failed(const std::string &why)
	{
		phase_ = mqtt_phase::idle;
		std::string cause = why.empty() ? "cannot connect" : why;
		if (cause != own_connect_said_)
			_log(NORV_LOG_NOTICE, "ds-host: %s%s: %s; tried again in the background\n",
			     presence() ? "presence at " : "heartbeat to ", shown_.c_str(),
			     cause.c_str());
		own_connect_said_ = cause;
		if (own_connect_at_ == clock::time_point::max())
			own_connect_at_ = clock::now() + reconnect_pause_;
	}

	/* A message of the output's own, retained with QoS 1: its mid, or -1
	 * after saying why it could not go (once per cause). */
	int publish_retained(const std::string &topic, const std::string &payload, const char *what)
	{
		int mid = 0;
		int rc = mosquitto_publish_v5(client_, &mid, topic.c_str(),
					      static_cast<int>(payload.size()), payload.data(), 1,
					      true, nullptr);
		if (rc == MOSQ_ERR_SUCCESS) {
			last_sent_ = clock::now();
			return mid;
		}
		say_own_failure(what, topic, mosquitto_strerror(rc));
		return -1;
	}

	void say_own_failure(const char *what, const std::string &topic, const std::string &why)
	{
		std::string &said = own_failures_said_[what];
		if (said == why)
			return;
		said = why;
		_log(NORV_LOG_ERROR, "ds-host: %s: the %s to '%s' cannot be published: %s\n",
		     shown_.c_str(), what, one_line(topic).c_str(), why.c_str());
	}

	void publish_birth()
	{
		birth_mid_ = publish_retained(settings_.will_topic, settings_.birth_payload,
					      "\"online\" message");
	}

	int publish_goodbye()
	{
		return publish_retained(settings_.will_topic, settings_.will_payload,
					"\"offline\" message");
	}

	void publish_heartbeat()
	{
		heartbeat_waits_ = false;
		heartbeat_mid_ =
			publish_retained(settings_.heartbeat_topic, heartbeat_, "heartbeat");
		heartbeat_.clear();
	}

	/* The goodbye's acknowledgement, or its deadline. */
	void advance_goodbye(short revents)
	{
		int rc = move_packets(revents);
		if (goodbye_acked_) {
			mosquitto_disconnect(client_);
			saying_goodbye_ = false;
			connection_gone();
			return;
		}
		if (rc != MOSQ_ERR_SUCCESS || !connected_ || clock::now() >= goodbye_deadline_) {
			saying_goodbye_ = false;
			drop_connection_for_the_will();
		}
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
			return;
		}
		if (mid == out->goodbye_mid_ && out->saying_goodbye_)
			out->goodbye_acked_ = true;
		/* MQTT 5: a refusal of the output's own messages, said */
		const char *what = mid == out->birth_mid_       ? "\"online\" message"
				   : mid == out->heartbeat_mid_ ? "heartbeat"
								: nullptr;
		if (what && reason >= 0x80)
			out->say_own_failure(what,
					     mid == out->birth_mid_
						     ? out->settings_.will_topic
						     : out->settings_.heartbeat_topic,
					     std::string("the broker refused it: ") +
						     mosquitto_reason_string(reason));
		else if (what)
			out->own_failures_said_.erase(what);
	}
	/* OpenSSL asks for the key's passphrase as it loads the key; never
	 * from a terminal, which it would do without this */
	static int give_key_passphrase(char *buf, int size, int, void *client)
	{
		auto *self = static_cast<mqtt_output *>(
			mosquitto_userdata(static_cast<struct mosquitto *>(client)));
		const std::string &passphrase = self->key_passphrase_;
		if (passphrase.empty() || passphrase.size() >= static_cast<size_t>(size))
			return 0;
		std::memcpy(buf, passphrase.data(), passphrase.size());
		return static_cast<int>(passphrase.size());
	}
	static void on_log(struct mosquitto *, void *self, int level, const char *text)
	{
		if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
			static_cast<mqtt_output *>(self)->library_error_ = text;
	}

	std::string shown_;
	mqtt_settings settings_;
	network_settings network_;
	std::string key_passphrase_;    /* read once; never logged */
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

	bool checking_ = false;  /* --check --connect's connect: nothing published */
	std::string will_error_; /* why the client has no will, though one is asked for */
	/* when a connect of the output's own (no batch in it) is due; max(): none */
	clock::time_point own_connect_at_ = clock::time_point::max();
	std::chrono::seconds reconnect_pause_ = first_reconnect_pause;
	std::string own_connect_said_; /* the cause of its last failure, said */
	std::map<std::string, std::string> own_failures_said_; /* by message */
	std::string heartbeat_; /* the document waiting for a connection */
	bool heartbeat_waits_ = false;
	int birth_mid_ = -1, heartbeat_mid_ = -1, goodbye_mid_ = -1;
	bool said_goodbye_ = false; /* no connect after it */
	bool saying_goodbye_ = false, goodbye_acked_ = false;
	clock::time_point goodbye_deadline_{};
};

} // namespace

std::unique_ptr<output> make_mqtt_output(const std::string &url, const output_context &context)
{
	return std::make_unique<mqtt_output>(url, context);
}

} // namespace ds_host
