// --mqtt URL: each batch published with QoS 1; a delivery only once the
// broker's PUBACK has arrived.
#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "host/common/signals.h"
#include "host/outputs/output.h"

namespace ds_host {

namespace {

// mqtt://[user@]host[:port]/topic, or mqtts://
struct mqtt_url {
	bool tls = false;
	std::string user;
	bool has_password = false;
	std::string host;
	int port = 0;
	std::string topic;
};

std::string parse_mqtt_url(const std::string &url, mqtt_url *out)
{
	std::string rest;
	if (url.rfind("mqtt://", 0) == 0) {
		rest = url.substr(7);
	} else if (url.rfind("mqtts://", 0) == 0) {
		out->tls = true;
		rest = url.substr(8);
	} else {
		return "expects mqtt://[user@]host[:port]/topic or mqtts://...";
	}
	size_t slash = rest.find('/');
	if (slash == std::string::npos || slash + 1 >= rest.size())
		return "names no topic (mqtt://host/topic)";
	out->topic = rest.substr(slash + 1);
	std::string authority = rest.substr(0, slash);
	size_t at = authority.rfind('@');
	if (at != std::string::npos) {
		out->user = authority.substr(0, at);
		authority = authority.substr(at + 1);
		if (out->user.find(':') != std::string::npos)
			out->has_password = true;
	}
	size_t colon = authority.rfind(':');
	out->port = out->tls ? 8883 : 1883;
	if (colon != std::string::npos) {
		char *end = nullptr;
		long port = std::strtol(authority.c_str() + colon + 1, &end, 10);
		if (*end || port <= 0 || port > 65535)
			return "has no port number after ':'";
		out->port = static_cast<int>(port);
		authority = authority.substr(0, colon);
	}
	if (authority.empty())
		return "names no host";
	out->host = authority;
	if (out->topic.find_first_of("+#") != std::string::npos)
		return "names a topic with wildcards, which cannot be published to";
	return {};
}

struct mosquitto_library {
	mosquitto_library() { mosquitto_lib_init(); }
	~mosquitto_library() { mosquitto_lib_cleanup(); }
};

class mqtt_output : public output {
public:
	mqtt_output(const std::string &url, const output_context &context)
		: shown_(show_url(url)), settings_(context.settings)
	{
		static mosquitto_library once;
		parse_mqtt_url(url, &url_);
		const std::string &client_id = settings_.text("--mqtt-client-id");
		client_id_ = client_id.empty() ? "ds-host-" + context.instance_name : client_id;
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

	delivery_result deliver(const std::string &line) override
	{
		if (!client_)
			make_client();
		return publish(line);
	}

private:
	/* A client of its own for each connection: one that reconnected would
	 * send its unacknowledged messages again, and the host then publishes
	 * the same batch once more. */
	void make_client()
	{
		if (client_)
			mosquitto_destroy(client_);
		client_ = mosquitto_new(client_id_.c_str(), true, this);
		if (!client_)
			return;
		mosquitto_connect_callback_set(client_, on_connect);
		mosquitto_disconnect_callback_set(client_, on_disconnect);
		mosquitto_publish_callback_set(client_, on_publish);
		if (!url_.user.empty()) {
			std::string password = read_password();
			mosquitto_username_pw_set(client_, url_.user.c_str(),
						  password_given_ ? password.c_str() : nullptr);
			std::fill(password.begin(), password.end(), '\0');
		}
		if (url_.tls)
			mosquitto_tls_set(client_, ca_file().empty() ? nullptr : ca_file().c_str(),
					  ca_file().empty() ? "/etc/ssl/certs" : nullptr, nullptr,
					  nullptr, nullptr);
	}

	delivery_result publish(const std::string &line)
	{
		if (!client_)
			return delivery_result::failed("cannot make an MQTT client");
		using clock = std::chrono::steady_clock;
		clock::time_point deadline =
			clock::now() +
			std::chrono::milliseconds(settings_.number("--delivery-timeout"));
		if (!connected_) {
			delivery_result connecting = connect(deadline);
			if (connecting.status != 0)
				return connecting;
		}
		int mid = 0;
		acked_ = false;
		int rc = mosquitto_publish(client_, &mid, url_.topic.c_str(),
					   static_cast<int>(line.size()), line.data(), 1, false);
		if (rc != MOSQ_ERR_SUCCESS) {
			drop_connection();
			return delivery_result::failed(
				shown_ + ": cannot publish: " + mosquitto_strerror(rc));
		}
		waiting_mid_ = mid;
		while (!acked_) {
			if (stop_requested)
				return delivery_result::failed(
					"stopped by a signal during delivery");
			if (!connected_) {
				drop_connection();
				return delivery_result::failed(
					shown_ +
					": the broker went away before its acknowledgement");
			}
			if (clock::now() >= deadline) {
				drop_connection();
				return delivery_result::failed(
					shown_ + ": no acknowledgement within " +
					std::to_string(settings_.number("--delivery-timeout")) +
					" ms");
			}
			rc = mosquitto_loop(client_, 50, 1);
			if (rc != MOSQ_ERR_SUCCESS) {
				drop_connection();
				return delivery_result::failed(
					shown_ +
					": the broker went away before its acknowledgement (" +
					mosquitto_strerror(rc) + ")");
			}
		}
		return {};
	}

	std::string read_password()
	{
		std::string password;
		const std::string &password_file = settings_.text("--mqtt-password-file");
		if (!password_file.empty()) {
			std::ifstream in(password_file);
			std::getline(in, password);
			password_given_ = static_cast<bool>(in) || !password.empty();
		} else if (const char *env = getenv("DS_MQTT_PASSWORD")) {
			password = env;
			password_given_ = true;
		}
		return password;
	}

	delivery_result connect(std::chrono::steady_clock::time_point deadline)
	{
		connack_ = -1;
		int rc = mosquitto_connect(client_, url_.host.c_str(), url_.port, 60);
		if (rc != MOSQ_ERR_SUCCESS)
			return delivery_result::failed(shown_ + ": cannot connect: " +
						       (rc == MOSQ_ERR_ERRNO
								? std::strerror(errno)
								: mosquitto_strerror(rc)));
		while (connack_ < 0) {
			if (stop_requested || std::chrono::steady_clock::now() >= deadline) {
				drop_connection();
				return delivery_result::failed(shown_ +
							       ": no answer to the connection");
			}
			rc = mosquitto_loop(client_, 50, 1);
			if (rc != MOSQ_ERR_SUCCESS && connack_ < 0) {
				drop_connection();
				return delivery_result::failed(
					shown_ + ": connection lost: " + mosquitto_strerror(rc));
			}
		}
		if (connack_ != 0) {
			drop_connection();
			return delivery_result::failed(shown_ +
						       ": the broker refused the connection: " +
						       mosquitto_connack_string(connack_));
		}
		return {};
	}

	void drop_connection()
	{
		mosquitto_disconnect(client_);
		connected_ = false;
		make_client(); /* what the old one still holds is never sent */
	}

	static void on_connect(struct mosquitto *, void *self, int rc)
	{
		mqtt_output *out = static_cast<mqtt_output *>(self);
		out->connack_ = rc;
		out->connected_ = rc == 0;
	}
	static void on_disconnect(struct mosquitto *, void *self, int)
	{
		static_cast<mqtt_output *>(self)->connected_ = false;
	}
	static void on_publish(struct mosquitto *, void *self, int mid)
	{
		mqtt_output *out = static_cast<mqtt_output *>(self);
		if (mid == out->waiting_mid_)
			out->acked_ = true;
	}

	const std::string &ca_file() const { return settings_.text("--mqtt-ca"); }

	std::string shown_;
	setting_values settings_;
	mqtt_url url_;
	std::string client_id_;
	struct mosquitto *client_ = nullptr;
	bool password_given_ = false;
	bool connected_ = false;
	int connack_ = -1;
	int waiting_mid_ = -1;
	bool acked_ = false;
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

std::unique_ptr<output> make_mqtt_output(const std::string &url, const output_context &context)
{
	return std::make_unique<mqtt_output>(url, context);
}

const flag mqtt_settings[] = {
	{"--mqtt-ca", nullptr, "FILE", nullptr, 1, no_number, nullptr, take_setting,
	 "the same for mqtts:// (default: the system's)", 0, for_run},
	{"--mqtt-password-file", nullptr, "FILE", nullptr, 1, no_number, nullptr, take_setting,
	 "the MQTT password, first line (default: the\n"
	 "environment variable DS_MQTT_PASSWORD; never on the\n"
	 "command line, never printed)",
	 2, for_run},
	{"--mqtt-client-id", nullptr, "ID", nullptr, 1, no_number, nullptr, take_setting,
	 "the MQTT client ID (default: ds-host-NAME)", 0, for_run},
};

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
	list_of(mqtt_settings),
	network_settings,
	output_kind::with_network_settings,
};

} // namespace ds_host
