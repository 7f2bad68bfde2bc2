/*
 * Takes an MQTT URL apart from left to right: scheme, topic, user, port, then host. The first
 * thing that does not fit ends the parse and comes back as words meant to follow the URL's name in
 * a message. Fields are stored as they are reached, so a refused URL leaves *out partly filled.
 * The caller must hand in a fresh mqtt_url, because tls and has_password are set here but not
 * reset.
 */
#include "host/outputs/mqtt_url.h"

#include <cstdlib>

namespace ds_host {

namespace {

int hex_digit(char c)
{
	return c >= '0' && c <= '9'   ? c - '0'
	       : c >= 'a' && c <= 'f' ? c - 'a' + 10
	       : c >= 'A' && c <= 'F' ? c - 'A' + 10
				      : -1;
}

} // namespace

bool percent_decoded(const std::string &text, std::string *out)
{
	// After a false return *out holds what was decoded before the bad '%'.
	out->clear();
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '%') {
			*out += text[i];
			continue;
		}
		// Both digits must lie inside the text, so "%4" at its end is refused. "%3A" gives 3 * 16
		// + 10 = 58, a ':'.
		int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
		int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
		if (low < 0)
			return false;
		*out += static_cast<char>(high * 16 + low);
		i += 2;
	}
	return true;
}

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
	// The topic may hold more slashes, as only the first one ends the host part. Refusing "host/"
	// here also means the topic has a first character to test below.
	size_t slash = rest.find('/');
	if (slash == std::string::npos || slash + 1 >= rest.size())
		return "names no topic (mqtt://host/topic)";
	out->topic = rest.substr(slash + 1);
	std::string authority = rest.substr(0, slash);
	// The last '@' splits, so a user name may itself contain one.
	size_t at = authority.rfind('@');
	if (at != std::string::npos) {
		std::string user = authority.substr(0, at);
		authority = authority.substr(at + 1);
		if (user.find(':') != std::string::npos) { /* refused: never decoded or sent */
			out->has_password = true;
			out->user = user;
		} else if (!percent_decoded(user, &out->user))
			return "has a user with a '%' that is no %XX";
	}
	out->port = out->tls ? 8883 : 1883;
	size_t colon = authority.rfind(':');
	// The colons inside the brackets are part of the address, so the colon found above is replaced
	// by one directly after ']', or by none.
	if (!authority.empty() && authority[0] == '[') { /* an IPv6 literal: [::1]:1883 */
		size_t close = authority.find(']');
		if (close == std::string::npos)
			return "has an IPv6 address without its ']'";
		colon = close + 1 < authority.size() && authority[close + 1] == ':'
				? close + 1
				: std::string::npos;
		if (close + 1 < authority.size() && colon == std::string::npos)
			return "has something after its IPv6 address's ']'";
	}
	if (colon != std::string::npos) {
		char *end = nullptr;
		const char *digits = authority.c_str() + colon + 1;
		long port = std::strtol(digits, &end, 10);
		// "host:" leaves end at digits, and "host:18x" leaves it at the 'x'; strtol would accept a
		// sign.
		if (*end || end == digits || *digits == '-' || *digits == '+')
			return "has no port number after ':'";
		if (port <= 0 || port > 65535)
			return "has port " + std::string(digits) + ", outside 1..65535";
		out->port = static_cast<int>(port);
		authority = authority.substr(0, colon);
	}
	// By now the text ends at its ']', so cutting one character from each side turns "[::1]" into
	// "::1", and "[]" into an empty host, refused next.
	if (!authority.empty() && authority[0] == '[')
		authority = authority.substr(1, authority.size() - 2);
	if (authority.empty())
		return "names no host";
	out->host = authority;
	if (out->topic.find_first_of("+#") != std::string::npos)
		return "names a topic with wildcards, which cannot be published to";
	if (out->topic[0] == '$')
		return "names a topic starting with '$', which brokers keep for themselves "
		       "(and acknowledge without delivering)";
	return {};
}

} // namespace ds_host
