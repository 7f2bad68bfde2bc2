// --mqtt URL: each batch published with QoS 1; a delivery only once the
// broker's PUBACK has arrived.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

/* What a 3.1.1 broker's close may mean: it says no reason, and a takeover
 * by a client of the same ID is the one a fleet meets. */
constexpr const char *closed_by_broker =
	"the broker closed the connection; another client with this ID may have connected";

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

class mqtt_output : public immediate_output {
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

	delivery_result deliver(const std::string &line, const std::string &key) override
	{
		if (!client_)
			make_client();
		return publish(line, key);
	}

	/* Between deliveries the connection is serviced: keepalive pings go
	 * out and their answers are read, and a connection the broker or the
	 * network lost is noticed, so that the next batch connects anew. */
	void add_waits(const output_waits &waits) override
	{
		if (!client_ || !connected_)
			return;
		waits.want(mosquitto_socket(client_), POLLIN);
		waits.by(next_due());
	}
	void advance(const struct pollfd *, size_t) override { idle(); }

	/* libmosquitto sends its ping once a keepalive passed since it last
	 * sent anything: a moment after that, the loop is asked again */
	std::chrono::steady_clock::time_point next_due() const
	{
		if (!client_ || !connected_)
			return std::chrono::steady_clock::time_point::max();
		return last_sent_ + std::chrono::seconds(settings_.keepalive_s) +
		       std::chrono::milliseconds(20);
	}

	bool try_connect(std::string *found) override
	{
		if (!client_)
			make_client();
		if (!client_) {
			*found = "cannot make an MQTT client";
			return false;
		}
		delivery_result connecting =
			connect(std::chrono::steady_clock::now() +
				std::chrono::milliseconds(settings_.connect_timeout_ms));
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

	void idle()
	{
		if (!client_ || !connected_)
			return;
		if (std::chrono::steady_clock::now() >= next_due())
			last_sent_ = std::chrono::steady_clock::now(); /* the loop pings now */
		int rc = mosquitto_loop(client_, 0, 1);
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
			_log(NORV_LOG_NOTICE, "ds-host: %s: %s (client ID '%s')\n", shown_.c_str(),
			     closed_by_broker, one_line(client_id_).c_str());
		drop_connection();
	}

private:
	/* A client of its own for each connection: one that reconnected would
	 * send its unacknowledged messages again, and the host then publishes
	 * the same batch once more. */
	void make_client()
	{
		if (client_)
			mosquitto_destroy(client_);
		client_ = mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), true,
					this);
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
	 * all: it never connects (connect). */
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
	delivery_result publish(const std::string &line, const std::string &key)
	{
		if (!client_)
			return delivery_result::failed("cannot make an MQTT client");
		using clock = std::chrono::steady_clock;
		clock::time_point deadline =
			clock::now() + std::chrono::milliseconds(settings_.delivery_timeout_ms);
		if (!connected_) {
			delivery_result connecting = connect(deadline);
			if (connecting.status != 0)
				return connecting;
		}
		int mid = 0;
		acked_ = false;
		publish_reason_ = 0;
		mosquitto_property *properties = nullptr;
		if (version_ == MQTT_PROTOCOL_V5 && !key.empty())
			mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
							   "Idempotency-Key", key.c_str());
		int rc = mosquitto_publish_v5(client_, &mid, url_.topic.c_str(),
					      static_cast<int>(line.size()), line.data(), 1, false,
					      properties);
		mosquitto_property_free_all(&properties);
		if (rc == MOSQ_ERR_OVERSIZE_PACKET)
			return refused_for_good(
				shown_ + ": the batch of " + std::to_string(line.size()) +
				" bytes is larger than the broker takes" +
				(maximum_packet_
					 ? " (its Maximum Packet Size is " +
						   std::to_string(maximum_packet_) + " bytes)"
					 : std::string()) +
				"; give a smaller wifi_segments");
		if (rc != MOSQ_ERR_SUCCESS) {
			drop_connection();
			return delivery_result::failed(
				shown_ + ": cannot publish: " + mosquitto_strerror(rc));
		}
		waiting_mid_ = mid;
		last_sent_ = clock::now();
		while (!acked_) {
			if (stop_requested)
				return delivery_result::failed(
					"stopped by a signal during delivery");
			if (!connected_)
				return lost("the broker went away before its acknowledgement");
			if (clock::now() >= deadline) {
				drop_connection();
				return delivery_result::failed(
					shown_ + ": no acknowledgement within " +
					std::to_string(settings_.delivery_timeout_ms) + " ms");
			}
			rc = mosquitto_loop(client_, 50, 1);
			if (rc != MOSQ_ERR_SUCCESS)
				return lost(std::string("the broker went away before its "
							"acknowledgement (") +
					    mosquitto_strerror(rc) + ")");
		}
		if (publish_reason_ >= 0x80) { /* MQTT 5: acknowledged, and refused */
			delivery_result refused = delivery_result::failed(
				shown_ + ": the broker refused the batch: " +
				mosquitto_reason_string(publish_reason_) + " (reason code " +
				hex(publish_reason_) + ")");
			/* not authorized, a topic or a payload it never takes: not soon */
			refused.refused = publish_reason_ == MQTT_RC_NOT_AUTHORIZED ||
					  publish_reason_ == MQTT_RC_TOPIC_NAME_INVALID ||
					  publish_reason_ == MQTT_RC_PAYLOAD_FORMAT_INVALID;
			return refused;
		}
		return {};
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
			why += std::string("; ") + closed_by_broker;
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

	delivery_result connect(std::chrono::steady_clock::time_point deadline)
	{
		using clock = std::chrono::steady_clock;
		deadline = std::min(deadline, clock::now() + std::chrono::milliseconds(
								     settings_.connect_timeout_ms));
		if (url_.tls && tls_error_.empty())
			tls_error_ = unreadable_tls_file(); /* gone since the client was made */
		if (!tls_error_.empty()) {
			make_client(); /* the files may be back (a certificate rotated) */
			if (!tls_error_.empty())
				return delivery_result::failed(shown_ + ": " + tls_error_ +
							       "; no connection without TLS");
		}
		connack_ = -1;
		disconnect_reason_ = 0;
		library_error_.clear();
		/* the connection completes in the loop, within the deadline */
		int rc = mosquitto_connect_bind_async(client_, url_.host.c_str(), url_.port,
						      static_cast<int>(settings_.keepalive_s),
						      nullptr);
		if (rc != MOSQ_ERR_SUCCESS)
			return failed_to_connect(
				"cannot connect: " +
				std::string(rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
					    : rc == MOSQ_ERR_EAI ? "cannot resolve the host"
								 : mosquitto_strerror(rc)));
		while (connack_ < 0) {
			if (stop_requested)
				return failed_to_connect("stopped by a signal during delivery");
			if (clock::now() >= deadline)
				return failed_to_connect(
					"no answer to the connection within " +
					std::to_string(settings_.connect_timeout_ms) + " ms");
			rc = mosquitto_loop(client_, 50, 1);
			if (rc != MOSQ_ERR_SUCCESS && connack_ < 0)
				return failed_to_connect(
					"connection lost: " +
					std::string(rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
									 : mosquitto_strerror(rc)) +
					(version_ == MQTT_PROTOCOL_V5 && tls_error_.empty()
						 ? std::string(
							   "; closed before it answered the MQTT 5 "
							   "connect: the broker may speak only "
							   "3.1.1 (give --mqtt-protocol 3.1.1)")
						 : std::string()));
		}
		if (connack_ != 0)
			return failed_to_connect(
				"the broker refused the connection: " +
				std::string(version_ == MQTT_PROTOCOL_V5
						    ? mosquitto_reason_string(connack_)
						    : mosquitto_connack_string(connack_)));
		return {};
	}

	delivery_result failed_to_connect(const std::string &what)
	{
		std::string why = shown_ + ": " + what;
		if (!library_error_.empty()) /* a TLS failure's reason, for one */
			why += " (" + library_error_ + ")";
		drop_connection();
		return delivery_result::failed(why);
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
	std::string tls_error_; /* why the client has no TLS, for an mqtts:// URL */
	std::chrono::steady_clock::time_point last_sent_{}; /* the last publish or ping */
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
};

std::string check_mqtt_url(const std::string &url)
{
	mqtt_url parsed;
	std::string refused = parse_mqtt_url(url, &parsed);
	if (!refused.empty())
		return refused + ", got '" + show_url(url) + "'";
	if (parsed.has_password)
		return "a password in the URL would show in process lists: give it in "
		       "DS_MQTT_PASSWORD "
		       "or --mqtt-password-file";
	return {};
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
};

} // namespace ds_host
