/* A reload's plan, computed from two configurations alone: which instances
 * are added, removed, changed or left, and which host settings changed that
 * take effect only at a new start. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/config/reload_plan.h"
#include "tests/support/host_config_fixture.h"

namespace {

using namespace ds_host;
using names = std::vector<std::string>;

run_config load(const std::string &text)
{
	options o = default_options();
	give(o, "--config", "c.json");
	return load_run_config(o, test_plugin, &text);
}

std::vector<const instance_config *> configs_of(const run_config &run)
{
	std::vector<const instance_config *> out;
	for (const auto &c : run.instances)
		out.push_back(c.get());
	return out;
}

std::string file(const std::string &host, const std::string &instances)
{
	return R"({"host": {)" + host + R"(}, "instances": [)" + instances + "]}";
}

TEST(ReloadPlan, WhatChangesAndWhatOnlyANewStartChanges)
{
	const std::string a = R"({"name": "a", "options": {"wifi_db": "/x.db"}})";
	const std::string b = R"({"name": "b", "options": {"wifi_db": "/x.db"}})";
	struct plan_case {
		const char *name;
		std::string before, after;
		names added, removed, changed, unchanged;
		std::string unreloadable;
	} cases[] = {
		{"the same file", file("", a), file("", a), {}, {}, {}, {"a"}, ""},
		{"an instance renamed", file("", a), file("", b), {"b"}, {"a"}, {}, {}, ""},
		{"one added beside", file("", a), file("", a + "," + b), {"b"}, {}, {}, {"a"}, ""},
		{"its output changed",
		 file("", R"({"name": "a", "output_file": "/o1"})"),
		 file("", R"({"name": "a", "output_file": "/o2"})"),
		 {},
		 {},
		 {"a"},
		 {},
		 ""},
		{"the host's output, which it takes",
		 file(R"("output_file": "/o1")", a),
		 file(R"("output_file": "/o2")", a),
		 {},
		 {},
		 {"a"},
		 {},
		 ""},
		{"one of its options",
		 file("", a),
		 file("", R"({"name": "a", "options": {"wifi_db": "/x.db", "wifi_segments": 9}})"),
		 {},
		 {},
		 {"a"},
		 {},
		 ""},
		{"its own pacing",
		 file("", a),
		 file("", R"({"name": "a", "options": {"wifi_db": "/x.db"}, "interval": 70})"),
		 {},
		 {},
		 {"a"},
		 {},
		 ""},
		{"an output setting in the host object",
		 file(R"("exec_timeout": 5)", a),
		 file(R"("exec_timeout": 7)", a),
		 {},
		 {},
		 {"a"},
		 {},
		 ""},
		{"a host-only setting",
		 file(R"("progress": "never")", a),
		 file(R"("progress": "always", "metrics_interval": 3)", a),
		 {},
		 {},
		 {},
		 {"a"},
		 "progress, metrics_interval"},
		{"a reloadable host-only setting",
		 file(R"("log_level": "notice")", a),
		 file(R"("log_level": "error")", a),
		 {},
		 {},
		 {},
		 {"a"},
		 ""},
	};
	for (const plan_case &c : cases) {
		SCOPED_TRACE(c.name);
		run_config before = load(c.before), after = load(c.after);
		reload_plan plan =
			plan_reload(before.o, configs_of(before), after.o, configs_of(after));
		EXPECT_EQ(plan.added, c.added);
		EXPECT_EQ(plan.removed, c.removed);
		EXPECT_EQ(plan.changed, c.changed);
		EXPECT_EQ(plan.unchanged, c.unchanged);
		EXPECT_EQ(plan.unreloadable, c.unreloadable);
	}
	setenv("NORV_LOG_LEVEL", "1", 1); /* as the log_level cases found it */
}

} // namespace
