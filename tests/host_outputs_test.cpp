/* The outputs' pure parts: what a collector's answer means, an MQTT URL's
 * parts and refusals, and a URL as it may be printed. */
#include <gtest/gtest.h>

#include <string>

#include "host/outputs/http_answer.h"
#include "host/outputs/mqtt_url.h"
#include "host/outputs/output.h"

namespace {

using namespace ds_host;

TEST(HttpAnswer, TheStatusLineDecides)
{
	using outcome = delivery_result::outcome;
	const std::string url = "https://c/x";
	const char *credentials = "check the credentials (the headers of --http-header-file)";
	const char *redirect = "check the URL (redirects are not followed)";
	struct answer_case {
		long status;
		const char *body;
		long long retry_after_s;
		outcome kind;
		long long retry_after_ms;
		const char *message;
		const char *advice;
	} cases[] = {
		{200, "", -1, outcome::delivered, -1, "", ""},
		{204, "ignored", -1, outcome::delivered, -1, "", ""},
		/* the wrong target: retried as usual, never a refusal of the batch */
		{301, "", -1, outcome::target_failure, -1, "answered HTTP 301 Moved Permanently",
		 redirect},
		{399, "", 30, outcome::target_failure, -1, "answered HTTP 399", redirect},
		{401, "<title>401 Authorization Required</title>", -1, outcome::target_failure, -1,
		 "answered HTTP 401 Unauthorized: Authorization Required", credentials},
		{403, "", 30, outcome::target_failure, -1, "answered HTTP 403 Forbidden",
		 credentials},
		{407, "", -1, outcome::target_failure, -1,
		 "answered HTTP 407 Proxy Authentication Required",
		 "check the proxy's credentials (a Proxy-Authorization header of "
		 "--http-header-file, or the proxy's URL)"},
		{404, "Not Found\r\n<html>", 30, outcome::target_failure, -1,
		 "answered HTTP 404 Not Found", "check the URL"},
		{405, "", -1, outcome::target_failure, -1, "answered HTTP 405 Method Not Allowed",
		 "check the URL"},
		{421, "", -1, outcome::target_failure, -1, "answered HTTP 421 Misdirected Request",
		 "check the URL"},
		{408, "slow\nmore", -1, outcome::retry, -1,
		 "answered HTTP 408 Request Timeout: slow", ""},
		{413, "", -1, outcome::refused, -1,
		 "refused by the collector (HTTP 413 Content Too Large)", ""},
		{429, "", 30, outcome::retry, 30000, "answered HTTP 429 Too Many Requests", ""},
		/* the batch's content: refused */
		{415, "", -1, outcome::refused, -1,
		 "refused by the collector (HTTP 415 Unsupported Media Type)", ""},
		{422, "bad row", 30, outcome::refused, -1,
		 "refused by the collector (HTTP 422 Unprocessable Content: bad row)", ""},
		{418, "", -1, outcome::refused, -1, "refused by the collector (HTTP 418)", ""},
		{500, "oops", 30, outcome::retry, -1,
		 "answered HTTP 500 Internal Server Error: oops", ""},
		{503, "", 5, outcome::retry, 5000, "answered HTTP 503 Service Unavailable", ""},
		{503, "", 99999999999LL, outcome::retry, 1000000000000LL,
		 "answered HTTP 503 Service Unavailable", ""},
		/* error pages of a proxy in front of the collector: their titles */
		{400,
		 "<html>\r\n<head><title>400 No required SSL certificate was "
		 "sent</title></head>\r\n"
		 "<body>\r\n<center><h1>400 Bad Request</h1></center>",
		 -1, outcome::refused, -1,
		 "refused by the collector (HTTP 400 Bad Request: No required SSL certificate was "
		 "sent)",
		 ""},
		{502, "<html>\n<head><title>502 Bad Gateway</title></head>", -1, outcome::retry, -1,
		 "answered HTTP 502 Bad Gateway", ""},
		{504, "  <!DOCTYPE html><HTML><TITLE>\n  The gateway\n timed out </TITLE>", -1,
		 outcome::retry, -1, "answered HTTP 504 Gateway Timeout: The gateway timed out",
		 ""},
		{500, "<html><body>\n<p>\n\n  backend down</p>", -1, outcome::retry, -1,
		 "answered HTTP 500 Internal Server Error: backend down", ""},
		{599, "\n\ncustom", -1, outcome::retry, -1, "answered HTTP 599: custom", ""},
	};
	for (const answer_case &c : cases) {
		SCOPED_TRACE(c.status);
		delivery_result r = classify_http_answer(url, c.status, c.body, c.retry_after_s);
		EXPECT_EQ(r.kind, c.kind);
		EXPECT_EQ(r.too_large, c.status == 413) << "fewer rows may go: the host halves it";
		EXPECT_EQ(r.retry_after_ms, c.retry_after_ms);
		EXPECT_EQ(r.message, c.message);
		EXPECT_EQ(r.advice, c.advice);
		EXPECT_EQ(r.target, r.delivered() ? "" : url);
		/* "URL answered ...", "URL: refused ..." */
		std::string joined = c.kind == outcome::refused ? ": " : " ";
		std::string advice = *c.advice ? std::string("; ") + c.advice : "";
		EXPECT_EQ(r.text(), r.delivered() ? "" : url + joined + c.message + advice);
	}
}

/* The whole text of an outcome is its parts put together: the target as
 * the message puts it, the message, then the advice. */
TEST(DeliveryResult, TheWholeTextIsComposedOfItsParts)
{
	delivery_result alone = delivery_result::failed("command exited with status 3");
	alone.target = "mqtt://b/t"; /* where it went, which the message does not name */
	EXPECT_EQ(alone.text(), "command exited with status 3");
	EXPECT_EQ(alone.cause(), "command exited with status 3");
	delivery_result at = delivery_result::failed_at("mqtt://b/t", "cannot publish");
	EXPECT_EQ(at.text(), "mqtt://b/t: cannot publish");
	at.with_advice("give a smaller wifi_segments");
	EXPECT_EQ(at.text(), "mqtt://b/t: cannot publish; give a smaller wifi_segments");
	EXPECT_EQ(at.cause(), "cannot publish; give a smaller wifi_segments");
	EXPECT_EQ(at.plugin_status(), 1);
	alone.exit_status = 3;
	EXPECT_EQ(alone.plugin_status(), 3);
	EXPECT_EQ(delivery_result().plugin_status(), 0);
}

/* A ':' in an MQTT URL's user part is a password, or RabbitMQ's vhost:user
 * not encoded: the refusal says how to give either. */
TEST(MqttUrl, AColonInTheUserPartIsRefusedWithHowToGiveAVhost)
{
	const output_kind &mqtt = *find_output_by_flag("--mqtt");
	for (const char *url : {"mqtt://router:pw@broker/t", "mqtts://fleet:router@broker/t",
				"mqtt://:pw@broker/t"}) {
		SCOPED_TRACE(url);
		EXPECT_EQ(
			mqtt.check(url),
			"a password in the URL would show in process lists: give it in "
			"DS_MQTT_PASSWORD or --mqtt-password-file (for RabbitMQ's vhost:user, give "
			"vhost%3Auser@ in the URL or --mqtt-user vhost:user)");
	}
	EXPECT_EQ(mqtt.check("mqtt://fleet%3Arouter@broker/t"), "");
}

TEST(MqttUrl, PartsAndRefusals)
{
	struct url_case {
		const char *url;
		const char *refused; /* "" when taken */
		bool tls = false;
		const char *user = "";
		bool has_password = false;
		const char *host = "";
		int port = 0;
		const char *topic = "";
	} cases[] = {
		{"mqtt://broker/wifi", "", false, "", false, "broker", 1883, "wifi"},
		{"mqtts://broker/wifi", "", true, "", false, "broker", 8883, "wifi"},
		{"mqtt://router@broker:1884/a/b", "", false, "router", false, "broker", 1884,
		 "a/b"},
		{"mqtt://router:pw@broker/t", "", false, "router:pw", true, "broker", 1883, "t"},
		/* RabbitMQ's vhost:user, its ':' encoded: no password */
		{"mqtt://fleet%3arouter%40site@broker/t", "", false, "fleet:router@site", false,
		 "broker", 1883, "t"},
		{"mqtt://a%2@broker/t", "has a user with a '%' that is no %XX"},
		{"mqtt://a%zz@broker/t", "has a user with a '%' that is no %XX"},
		{"mqtt://[::1]:1999/t", "", false, "", false, "::1", 1999, "t"},
		{"mqtts://[fe80::1]/t", "", true, "", false, "fe80::1", 8883, "t"},
		{"mqtt://[::1/t", "has an IPv6 address without its ']'"},
		{"mqtt://[::1]x/t", "has something after its IPv6 address's ']'"},
		{"mqtt://broker:0/t", "has port 0, outside 1..65535"},
		{"mqtt://broker:99999/t", "has port 99999, outside 1..65535"},
		{"mqtt://broker:/t", "has no port number after ':'"},
		{"mqtt://broker:12ab/t", "has no port number after ':'"},
		{"mqtt://broker/", "names no topic (mqtt://host/topic)"},
		{"mqtt://broker", "names no topic (mqtt://host/topic)"},
		{"mqtt:///t", "names no host"},
		{"mqtt://broker/a/+", "names a topic with wildcards, which cannot be published to"},
		{"mqtt://broker/a/#", "names a topic with wildcards, which cannot be published to"},
		{"mqtt://broker/$SYS/x", "names a topic starting with '$', which brokers keep for "
					 "themselves (and acknowledge without delivering)"},
		{"http://broker/t", "expects mqtt://[user@]host[:port]/topic or mqtts://..."},
	};
	for (const url_case &c : cases) {
		SCOPED_TRACE(c.url);
		mqtt_url parsed;
		EXPECT_EQ(parse_mqtt_url(c.url, &parsed), c.refused);
		if (*c.refused)
			continue;
		EXPECT_EQ(parsed.tls, c.tls);
		EXPECT_EQ(parsed.user, c.user);
		EXPECT_EQ(parsed.has_password, c.has_password);
		EXPECT_EQ(parsed.host, c.host);
		EXPECT_EQ(parsed.port, c.port);
		EXPECT_EQ(parsed.topic, c.topic);
	}
}

/* No user-info, no query value: either may hold a secret. */
TEST(ShowUrl, WithoutWhatMayBeSecret)
{
	struct show_case {
		const char *url, *shown;
	} cases[] = {
		{"https://collector/scan", "https://collector/scan"},
		{"https://user:pw@collector/scan", "https://collector/scan"},
		{"mqtt://router@broker/wifi", "mqtt://broker/wifi"},
		{"mqtt://router@[::1]:1883/wifi", "mqtt://[::1]:1883/wifi"},
		{"https://u:p/w@collector/x", "https://collector/x"},
		{"https://u:p?w@collector:8443/x", "https://collector:8443/x"},
		{"https://collector/x?token=abc&site=1",
		 "https://collector/x?token=\u2026&site=\u2026"},
		{"https://collector/x?flag#part", "https://collector/x?\u2026#\u2026"},
		{"no scheme at all", "no scheme at all"},
	};
	for (const show_case &c : cases)
		EXPECT_EQ(show_url(c.url), c.shown) << c.url;
}

} // namespace
