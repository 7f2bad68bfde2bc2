// --mqtt's settings: its rows, their checks, and its row in the registry
// of outputs; the connection is in mqtt_output.cpp.
#include <mosquitto.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/outputs/mqtt_output.h"
#include "host/outputs/mqtt_url.h"
#include "host/outputs/output.h"
#include "host/outputs/tls_group.h"

namespace ds_host {

namespace {

// Serves as the kind's check for one target, and "" lets it pass. The parser's refusal is shown
// with the URL put through show_url, while the refusal of a password leaves the URL out
// altogether.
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
	// What the parse refuses is dropped here, since check_mqtt_url is where a bad URL gets
	// reported; only the user part matters to this function.
	mqtt_url parsed;
	parse_mqtt_url(url, &parsed);
	const mqtt_settings &s = settings.mqtt;
	// Two sources count as a password: the file's setting and the environment variable. Only the
	// presence of the variable is tested, so one set to an empty text counts too.
	bool password = !s.password_file.empty() || getenv("DS_MQTT_PASSWORD");
	// Both a password and a user, from the URL or from --mqtt-user, must be there before a secret
	// is named. The text becomes the subject of check_failover_secrets' message: "the MQTT
	// password would go in plain text to ...".
	return password && (!parsed.user.empty() || !s.user.empty()) ? "the MQTT password"
								     : std::string();
}

/* Its files were read when their flags were taken; a user needs a password. */
std::string preflight_password(const std::string &url, const setting_values &settings)
{
	mqtt_url parsed;
	parse_mqtt_url(url, &parsed);
	const mqtt_settings &s = settings.mqtt;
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
	const mqtt_settings &s = values.mqtt;
	if (std::string refused = check_key_passphrase(s.tls, "--mqtt"); !refused.empty())
		return refused;
	mqtt_url parsed;
	// Looked at only when the URL parses, as a bad one is refused by check_mqtt_url. Refusing a
	// user given twice means that no order of precedence between the two is needed, even when both
	// are equal.
	if (parse_mqtt_url(url, &parsed).empty() && !parsed.user.empty() && !s.user.empty())
		return "the MQTT user is in the URL and in --mqtt-user: give it once";
	if (!s.tls.cert.empty() && s.tls.key.empty())
		return "--mqtt-cert without --mqtt-key: a client certificate needs its key";
	if (s.tls.cert.empty() && !s.tls.key.empty())
		return "--mqtt-key without --mqtt-cert: a key is of a client certificate";
	return {};
}

/* Two clients of one ID at one broker take the connection from each other
 * in turns. */
std::string client_id_at_broker(const std::string &url, const setting_values &values)
{
	mqtt_url parsed;
	const std::string &id = values.mqtt.client_id;
	// Without a configured ID, or with a URL that does not parse, there is no broker and ID to
	// name, and "" claims nothing.
	if (id.empty() || !parse_mqtt_url(url, &parsed).empty())
		return {};
	return "the client ID '" + id + "' at " + parsed.host + ":" + std::to_string(parsed.port) +
	       " (a broker lets one client of an ID on at a time: give each instance its own "
	       "mqtt_client_id)";
}

/* The password's file: readable, with a password in its first line, and the
 * only source of it. Never shown. */
std::string take_password_file(setting_values &values, const flag &f, const std::string &path)
{
	// The file is taken first, so a fault of the file is reported ahead of a clash with the
	// environment variable.
	std::string refused = take_secret_file(values, f, path, "password");
	if (!refused.empty())
		return refused;
	// Refusing two sources spares the rest of the code a rule about which of them wins.
	if (getenv("DS_MQTT_PASSWORD"))
		return "the MQTT password comes from DS_MQTT_PASSWORD or "
		       "--mqtt-password-file, not both";
	return {};
}

/* A topic to publish to: no wildcard, no control character; its
 * placeholders are replaced later by what cannot add one. */
std::string take_topic(setting_values &values, const flag &f, const std::string &topic)
{
	// An MQTT string has a two-byte length, hence at most 65535 bytes. The library's check turns
	// down the wildcards, and the scan after it the control characters. The cast there matters for
	// UTF-8: where char is signed, the byte 0xC3 is -61 and would pass for a control character,
	// but as unsigned it is 195.
	if (topic.empty() || topic.size() > 65535 ||
	    mosquitto_pub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS ||
	    std::any_of(topic.begin(), topic.end(),
			[](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
		return std::string(f.name) +
		       " expects a topic to publish to (no '+' or '#'), got '" + topic + "'";
	// Stored only once each check has passed, so a refused topic does not replace the value
	// already there.
	return f.field.store(values, f, topic);
}

// The words that --mqtt-protocol accepts, as they are typed; the null entry marks the end, so a
// new word goes before it.
const char *const protocol_words[] = {"5", "3.1.1", nullptr};

// Among the rows written out in full, one whose value needs more than a range or a list of words
// names its own taking function: take_password_file for the secret, take_topic for the two topics.
// The keepalive ends at 65535 because MQTT carries it as a two-byte number of seconds. Rows with
// identity_text or identity_topic are those whose value may hold placeholders such as {hostname};
// the payload rows have neither mark.
const flag mqtt_settings_rows[] = {
	tls_row<&setting_values::mqtt, &mqtt_settings::tls, &tls_settings::ca>(
		"--mqtt-ca", "the same for mqtts:// (default: the system's)"),
	tls_row<&setting_values::mqtt, &mqtt_settings::tls, &tls_settings::cert>(
		"--mqtt-cert", "with --mqtt-key: the client's certificate for mqtts://\n"
			       "(PEM), for a broker that requires one"),
	tls_row<&setting_values::mqtt, &mqtt_settings::tls, &tls_settings::key>(
		"--mqtt-key", "the private key of --mqtt-cert (PEM; encrypted, with\n"
			      "--mqtt-key-passphrase-file)"),
	tls_row<&setting_values::mqtt, &mqtt_settings::tls, &tls_settings::key_passphrase_file>(
		"--mqtt-key-passphrase-file",
		"the passphrase of an encrypted --mqtt-key, first line\n"
		"(never on the command line, never printed)"),
	{"--mqtt-password-file", nullptr, "FILE", nullptr,
	 field<&setting_values::mqtt, &mqtt_settings::password_file>(), 0, 0, nullptr,
	 take_password_file,
	 "the MQTT password, first line (default: the\n"
	 "environment variable DS_MQTT_PASSWORD; never on the\n"
	 "command line, never printed)",
	 2, output_setting},
	{"--mqtt-keepalive", nullptr, "S", "60",
	 field<&setting_values::mqtt, &mqtt_settings::keepalive_s>(), 5, 65535, "seconds", nullptr,
	 "a ping when the connection was idle that long; the\n"
	 "host answers between batches too (default: {default})",
	 0, output_setting},
	{"--mqtt-protocol", nullptr, "V", "5",
	 choice<&setting_values::mqtt, &mqtt_settings::protocol>(protocol_words), 0, 0, nullptr,
	 nullptr,
	 "5 (the default): a refusal in the broker's acknowledgement\n"
	 "is a failed delivery; 3.1.1 for an older broker",
	 0, output_setting},
	{"--mqtt-client-id", nullptr, "ID", "ds-host-{hostname}-{instance}",
	 field<&setting_values::mqtt, &mqtt_settings::client_id>(), 0, 0, nullptr, nullptr,
	 "the MQTT client ID, one per router and instance: a\n"
	 "broker lets one client of an ID on (default:\n"
	 "{default})",
	 0, output_setting | identity_text},
	{"--mqtt-user", nullptr, "USER", nullptr,
	 field<&setting_values::mqtt, &mqtt_settings::user>(), 0, 0, nullptr, nullptr,
	 "the MQTT user name, instead of the URL's user part,\n"
	 "which is percent-decoded (RabbitMQ's vhost:user is\n"
	 "--mqtt-user vhost:user, or vhost%3Auser@ in the URL)",
	 0, output_setting | identity_text},
	{"--mqtt-will-topic", nullptr, "TOPIC", nullptr,
	 field<&setting_values::mqtt, &mqtt_settings::will_topic>(), 0, 0, nullptr, take_topic,
	 "the host's presence at the broker: a last will on\n"
	 "TOPIC, retained, that the broker publishes when the\n"
	 "connection is lost; at every connect the host\n"
	 "publishes --mqtt-birth-payload there, retained, and\n"
	 "at a clean stop the will's text itself (QoS 1;\n"
	 "{hostname}, {instance}, {machine_id} as in the topic)",
	 0, output_setting | identity_topic},
	{"--mqtt-will-payload", nullptr, "TEXT", "offline",
	 field<&setting_values::mqtt, &mqtt_settings::will_payload>(), 0, 0, nullptr, nullptr,
	 "the last will's text (default: {default})", 0, output_setting},
	{"--mqtt-birth-payload", nullptr, "TEXT", "online",
	 field<&setting_values::mqtt, &mqtt_settings::birth_payload>(), 0, 0, nullptr, nullptr,
	 "the text published at every connect (default: {default})", 0, output_setting},
	{"--heartbeat-topic", nullptr, "TOPIC", nullptr,
	 field<&setting_values::mqtt, &mqtt_settings::heartbeat_topic>(), 0, 0, nullptr, take_topic,
	 "with --heartbeat: the host's status published there,\n"
	 "retained, QoS 1, on the instance's connection\n"
	 "(placeholders as in --mqtt-will-topic)",
	 0, output_setting | identity_topic},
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
	list_of(mqtt_settings_rows),
	network_rows,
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
