// An MQTT output's URL: mqtt://[user@]host[:port]/topic, or mqtts://.
#pragma once

#include <string>

namespace ds_host {

struct mqtt_url {
	bool tls = false;
	std::string user; /* percent-decoded: vhost%3Auser is RabbitMQ's vhost:user */
	bool has_password = false;
	std::string host;
	int port = 0;
	std::string topic;
};

// text with each %XX as its byte into *out; false for a '%' that is no %XX.
bool percent_decoded(const std::string &text, std::string *out);

// Parses url into *out; why it cannot be used, or "".
std::string parse_mqtt_url(const std::string &url, mqtt_url *out);

} // namespace ds_host
