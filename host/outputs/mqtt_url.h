// An MQTT output's URL: mqtt://[user@]host[:port]/topic, or mqtts://.
#pragma once

#include <string>

namespace ds_host {

struct mqtt_url {
	bool tls = false;
	std::string user;
	bool has_password = false;
	std::string host;
	int port = 0;
	std::string topic;
};

// Parses url into *out; why it cannot be used, or "".
std::string parse_mqtt_url(const std::string &url, mqtt_url *out);

} // namespace ds_host
