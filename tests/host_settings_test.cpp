/* The rows of the settings and the fields they are bound to: each row its
 * own field, a value parsed when it is taken, refusals that name the row. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/config/command_line.h"
#include "host/settings/setting_values.h"

namespace {

using namespace ds_host;

std::map<const flag *, std::vector<std::string>> every_value(const setting_values &values)
{
	std::map<const flag *, std::vector<std::string>> out;
	for_each_row([&](const flag &f) { out[&f] = value_texts(values, f); });
	return out;
}

/* A value of the row's kind that differs from its default. */
std::string other_value(const flag &f)
{
	switch (f.kind()) {
	case flag_kind::on_off: return "true";
	case flag_kind::number: return std::to_string(f.high);
	case flag_kind::choice:
		return f.default_value && f.default_value == std::string(f.field.words[0])
			       ? f.field.words[1]
			       : f.field.words[0];
	case flag_kind::text:
	case flag_kind::list: return std::string("x") + f.name + "=y";
	}
	return {};
}

/* A value stored through a row reaches that row's field and no other's: two
 * rows bound to one field, or a row to a field of another output, show. */
TEST(SettingRows, EachRowHasAFieldOfItsOwn)
{
	const options defaults = default_options();
	const auto before = every_value(defaults);
	int bound = 0;
	for_each_row([&](const flag &f) {
		if (!f.field.store)
			return;
		SCOPED_TRACE(f.name);
		bound++;
		options o = defaults;
		ASSERT_EQ(f.field.store(o, f, other_value(f)), "");
		for (const auto &[row, texts] : every_value(o))
			if (row == &f)
				EXPECT_NE(texts, before.at(row)) << "the row's own value unchanged";
			else
				EXPECT_EQ(texts, before.at(row)) << row->name << " changed too";
	});
	EXPECT_GT(bound, 30);
}

const flag &row(const char *name)
{
	const flag *found = nullptr;
	for_each_row([&](const flag &f) {
		if (name == std::string(f.name))
			found = &f;
	});
	EXPECT_NE(found, nullptr) << name;
	return *found;
}

/* Numbers and choices are checked and parsed once, when taken; what is
 * refused is said with the row's name and what it expects. */
TEST(SettingRows, ValuesAreParsedWhenTaken)
{
	struct {
		const char *name, *value, *refused;
	} cases[] = {
		{"--interval", "250", ""},
		{"--interval", " 250", "--interval expects milliseconds (0..86400000), got ' 250'"},
		{"--interval", "86400001",
		 "--interval expects milliseconds (0..86400000), got '86400001'"},
		{"--mqtt-keepalive", "4", "--mqtt-keepalive expects seconds (5..65535), got '4'"},
		{"--progress", "never", ""},
		{"--progress", "Never", "--progress expects auto, always or never, got 'Never'"},
		{"--log", "journal", "--log expects stderr or syslog, got 'journal'"},
		{"--http-compress", "zstd", ""},
		{"--http-compress", "br", "--http-compress expects none, gzip or zstd, got 'br'"},
		{"--mqtt-protocol", "3.1.1", ""},
		{"--mqtt-protocol", "3", "--mqtt-protocol expects 5 or 3.1.1, got '3'"},
		{"--format", "ndjson", ""},
		{"--format", "xml", "--format expects json or ndjson, got 'xml'"},
		{"--max-rate", "-1", "--max-rate expects rows per second (0..100000000), got '-1'"},
		{"--heartbeat", "0", "--heartbeat expects seconds (1..86400), got '0'"},
		{"--metrics-mode", "640", ""},
		{"--metrics-mode", "0755",
		 "--metrics-mode expects an octal mode of read and write bits (0644, 0640), got "
		 "'0755'"},
		{"--mqtt-will-topic", "site/#",
		 "--mqtt-will-topic expects a topic to publish to (no '+' or '#'), got 'site/#'"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " " + c.value);
		options o = default_options();
		EXPECT_EQ(take_value(o, row(c.name), c.value), c.refused);
	}
	options o = default_options();
	ASSERT_EQ(take_value(o, row("--interval"), "250"), "");
	ASSERT_EQ(take_value(o, row("--progress"), "never"), "");
	ASSERT_EQ(take_value(o, row("--http-compress"), "zstd"), "");
	ASSERT_EQ(take_value(o, row("--mqtt-protocol"), "3.1.1"), "");
	ASSERT_EQ(take_value(o, row("-o"), "wifi_db=/tmp/a=b"), "");
	ASSERT_EQ(take_value(o, row("--format"), "ndjson"), "");
	ASSERT_EQ(take_value(o, row("--metrics-mode"), "0644"), "");
	ASSERT_EQ(take_value(o, row("--http-oauth2-scope"), "send read"), "");
	EXPECT_EQ(o.interval_ms, 250);
	EXPECT_EQ(o.progress, progress_when::never);
	EXPECT_EQ(o.http.encoding, body_encoding::zstd);
	EXPECT_EQ(o.mqtt.protocol, mqtt_protocol::v3_1_1);
	using pairs = std::vector<std::pair<std::string, std::string>>;
	EXPECT_EQ(o.plugin_options, (pairs{{"wifi_db", "/tmp/a=b"}}));
	EXPECT_EQ(o.format, batch_format::ndjson);
	EXPECT_EQ(o.metrics_mode, 0644) << "the mode is octal";
	EXPECT_EQ(o.http.oauth2.scope, "send read");
	options refused = o;
	EXPECT_NE(take_value(refused, row("--interval"), "x"), "");
	EXPECT_EQ(refused.interval_ms, 250) << "a refused value leaves the field as it was";
}

/* A number without a default has no value until one is given: --check
 * shows none, and a reload sees none changed. */
TEST(SettingRows, ANumberWithoutADefaultHasNoValue)
{
	options o = default_options();
	for (const char *name : {"--heartbeat", "--metrics-mode"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(value_texts(o, row(name)), std::vector<std::string>{});
	}
	ASSERT_EQ(take_value(o, row("--heartbeat"), "30"), "");
	EXPECT_EQ(o.heartbeat_s, 30);
	EXPECT_EQ(value_texts(o, row("--heartbeat")), std::vector<std::string>{"30"});
}

} // namespace
