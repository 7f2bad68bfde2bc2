/*
 * ds-host's logic without a process: the pause before a retry, the file
 * output's note and cut after a crash, the tally of rows waiting, the
 * configuration file's errors, and --help made from the flags' rows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/config/command_line.h"
#include "host/config/config_file.h"
#include "host/config/host_config.h"
#include "host/driver/pacing.h"
#include "host/outputs/output.h"
#include "host/watch/monitor.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_host.h"

namespace {

using namespace ds_host;
using std::chrono::milliseconds;

const ds_plugin &test_plugin(const options &) { return *host().plugin; }

/* A configuration file's text as a run loads it. */
std::vector<std::unique_ptr<instance_config>> load_text(const std::string &text,
							const std::string &path)
{
	options o = default_options();
	give(o, "--config", path);
	return load_run_config(o, test_plugin, &text).instances;
}

/* An output's row by its flag's name. */
const flag &output_row(const std::string &name)
{
	for (const output_kind *kind : output_kinds)
		for (const flag_list &rows : {kind->settings, kind->shared_settings})
			for (const flag &f : rows)
				if (name == f.name)
					return f;
	throw std::logic_error("no output row " + name);
}

/* Before retry k: --interval, then doubling up to --max-backoff; from the
 * second on, less up to a quarter at random. */
TEST(Pacing, BackoffDoublesUpToItsCapLessAQuarterAtMost)
{
	struct {
		long interval, max_backoff, failures, undithered;
	} cases[] = {
		{100, 60000, 1, 100},    {100, 60000, 2, 200},    {100, 60000, 5, 1600},
		{100, 60000, 10, 51200}, {100, 60000, 11, 60000}, {100, 60000, 1000, 60000},
		{100, 100, 3, 100},      {3, 60000, 2, 6},        {1, 60000, 2, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("interval " + std::to_string(c.interval) + ", failures " +
			     std::to_string(c.failures));
		pacing pace{milliseconds(c.interval), milliseconds(c.max_backoff), 5, false};
		std::set<long> seen;
		for (int i = 0; i < 200; i++) {
			long pause = static_cast<long>(pace.backoff(c.failures).count());
			seen.insert(pause);
			EXPECT_LE(pause, c.undithered);
			EXPECT_GE(pause, c.undithered - c.undithered / 4);
		}
		/* the first retry is --interval exactly; later ones are spread when
		 * a quarter of them is a millisecond or more */
		if (c.failures == 1 || c.undithered < 4)
			EXPECT_EQ(seen, std::set<long>{c.undithered});
		else
			EXPECT_GT(seen.size(), 1u) << "no jitter";
	}
}

std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

void append_text(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

/* A crash leaves part of a batch that was never confirmed, and a note of
 * where the host's append began: the next delivery cuts those bytes and
 * only those. Bytes that are not the host's are never cut. */
TEST(FileOutput, NoteCutsOnlyTheHostsOwnUnconfirmedBytes)
{
	struct stat st {};
	struct {
		const char *what;
		std::function<void(const std::string &path, const std::string &note)> crash;
		std::string expected; /* after "a\n", the crash, and a delivery of "b\n" */
	} cases[] = {
		{"a torn append of the host's",
		 [&](const std::string &path, const std::string &note) {
			 stat(path.c_str(), &st);
			 std::ofstream(note) << "pending " << st.st_size << " " << st.st_dev << " "
					     << st.st_ino << "\n";
			 append_text(path, "{\"torn");
		 },
		 "a\nb\n"},
		{"bytes of another writer, no newline",
		 [](const std::string &path, const std::string &) { append_text(path, "foreign"); },
		 "a\nforeign\nb\n"},
		{"a note about another file of that name",
		 [&](const std::string &path, const std::string &note) {
			 stat(path.c_str(), &st);
			 std::ofstream(note) << "pending " << st.st_size << " " << st.st_dev << " "
					     << st.st_ino + 1 << "\n";
			 append_text(path, "kept");
		 },
		 "a\nkept\nb\n"},
		{"a note that is no note",
		 [](const std::string &path, const std::string &note) {
			 std::ofstream(note) << "pending x\n";
			 append_text(path, "kept\n");
		 },
		 "a\nkept\nb\n"},
		{"no crash", [](const std::string &, const std::string &) {}, "a\nb\n"},
	};
	const output_kind *file_kind = find_output_by_flag("--output-file");
	ASSERT_NE(file_kind, nullptr);
	temp_dir dir;
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string name = "out" + std::to_string(n++) + ".jsonl";
		std::string path = dir.path() + "/" + name;
		std::string note = dir.path() + "/." + name + ".ds-host";
		setting_values settings;
		std::unique_ptr<output> out = file_kind->make(path, {settings, "test"});
		ASSERT_EQ(out->deliver("a\n").status, 0);
		EXPECT_NE(access(note.c_str(), F_OK), 0)
			<< "the note goes once the batch is synced";
		c.crash(path, note);
		std::unique_ptr<output> after = file_kind->make(path, {settings, "test"});
		delivery_result result = after->deliver("b\n");
		ASSERT_EQ(result.status, 0) << result.error;
		EXPECT_EQ(read_text(path), c.expected);
		EXPECT_NE(access(note.c_str(), F_OK), 0);
	}
}

/* Rows waiting between full counts: the full count, less the rows
 * delivered since, plus the rows counted since; never below 0. */
TEST(WaitingTally, FullCountsAndTheRowsSince)
{
	struct step {
		bool full;
		int64_t count, highest; /* what the refresh read; count -1: it failed */
		int64_t delivered;      /* rows delivered by then */
		int64_t after;          /* the rows it counts after (confirmed: 1000) */
		int64_t waiting;
	};
	const step steps[] = {
		{true, 500, 1500, 0, 1000, 500},   /* the backlog */
		{false, 20, 1520, 200, 1500, 320}, /* 20 new, 200 delivered */
		{false, 0, 1520, 400, 1520, 120},
		{false, 5, 1525, 700, 1520, 0}, /* more delivered than counted: 0 */
		{true, 80, 1525, 700, 1000, 80},
		{false, -1, 0, 700, 1525, -1}, /* a failed read: the next count is full */
	};
	waiting_tally tally;
	for (const step &s : steps) {
		SCOPED_TRACE(std::to_string(s.count) + " read after " + std::to_string(s.after));
		EXPECT_EQ(tally.count_after(s.full, 1000), s.after);
		backlog read;
		read.count = s.count;
		read.highest_id = s.highest;
		EXPECT_EQ(tally.take(read, s.full, s.delivered), s.waiting);
	}
	EXPECT_LT(tally.counted, 0);
}

/* The progress line's rows per second are those of the last 10 s: a fast
 * start no longer hides a slow present. */
TEST(RecentRate, RowsPerSecondOfTheLastSeconds)
{
	recent_rate rate(std::chrono::seconds(10));
	steady::time_point start{};
	auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
	EXPECT_EQ(rate.per_second(at(0), 0), 0);
	struct {
		int second;
		int64_t rows;
		double per_second; /* after the sample */
	} steps[] = {
		{0, 0, 0},       {5, 10000, 2000}, {10, 10000, 1000}, {15, 10050, 5},
		{20, 10100, 10}, {40, 10100, 0}, /* samples far apart: from the one before */
		{45, 10600, 20},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.second);
		rate.sample(at(s.second), s.rows);
		EXPECT_DOUBLE_EQ(rate.per_second(at(s.second), s.rows), s.per_second);
	}
}

/* Every error of a configuration file names the file, the instance and
 * the key or option, on one line. */
TEST(ConfigFile, ErrorsNameWhatIsWrong)
{
	const std::string file = "configuration file 'c.json'";
	struct {
		const char *text;
		std::string message;
	} cases[] = {
		{"{\"instances\": 5}",
		 file + ": expects {\"instances\": [{\"name\": ..., \"options\": {...}}, ...]}"},
		{"{\"instances\": [5]}", file + ": instances[0]: expects an object"},
		{"{\"instances\": [{\"name\": \"a\", \"outptu\": 1}]}",
		 file + ": instances[0].outptu: unknown key (did you mean output_file?)"},
		{"{\"instances\": [{\"name\": \"a\", \"intervl\": 1}]}",
		 file + ": instances[0].intervl: unknown key (did you mean interval?)"},
		{"{\"instances\": [{\"name\": \"a\", \"metrics_file\": \"m\"}]}",
		 file + ": instances[0].metrics_file: unknown key"},
		{"{\"instances\": [], \"hots\": {}}",
		 file + ": hots: unknown key (did you mean host?)"},
		{"{\"host\": {\"max_backof\": 5}, \"instances\": []}",
		 file + ": host.max_backof: unknown key (did you mean max_backoff?)"},
		{"{\"host\": {\"name\": \"x\"}, \"instances\": []}",
		 file + ": host.name: unknown key"},
		{"{\"host\": {\"interval\": true}, \"instances\": []}",
		 file + ": host.interval: expects a text or an integer, got true"},
		{"{\"host\": {\"interval\": \" 5\"}, \"instances\": []}",
		 file + ": host.interval: --interval expects milliseconds (0..86400000), got ' 5'"},
		{"{\"host\": {\"debug\": 1}, \"instances\": []}",
		 file + ": host.debug: expects true or false"},
		{"{\"host\": {\"http_headers\": [\"no colon\"]}, \"instances\": []}",
		 file + ": host.http_headers: --http-header expects 'Name: value'"},
		{"{\"host\": 1, \"instances\": []}", file + ": host: expects an object"},
		{"{\"instances\": [{\"name\": 7}]}", file + ": instances[0].name: expects a text"},
		{"{\"instances\": [{\"name\": \"a\"}, {\"name\": \"a\"}]}",
		 file + ": instances[1].name: the name 'a' is used twice"},
		{"{\"instances\": [{\"name\": \"a\",\n \"options\": {}, \"name\": \"b\"}]}",
		 file + ": instances[0].name: the key is given twice"},
		{"{\"instances\": [{\"name\": \"a\\u0000b\"}]}",
		 file + ": instances[0].name: a text with a NUL byte"},
		{"{\"instances\": [{\"name\": \"a\"}],\n  \"host\": {,}}",
		 "c.json:2:12: syntax error while parsing object key - unexpected ','; expected "
		 "string "
		 "literal"},
		{"",
		 "c.json:1:1: syntax error while parsing value - unexpected end of input; expected "
		 "'[', '{', or a literal"},
		{"{\"instances\": [{\"name\": \"${DS_TEST_UNSET}\"}]}",
		 file + ": instances[0].name: the variable DS_TEST_UNSET is not set (give "
			"${DS_TEST_UNSET:-default} for a default)"},
		{"{\"instances\": [{\"options\": {\"wifi_db\": \"${DS_TEST_UNSET:?give the scan "
		 "database}\"}}]}",
		 file + ": instances[0].options.wifi_db: DS_TEST_UNSET: give the scan database"},
		{"{\"instances\": [{\"name\": \"${1X}\"}]}",
		 file + ": instances[0].name: '${1X}' names no variable (letters, digits and _)"},
		{"{\"instances\": [{\"name\": \"${X\"}]}",
		 file + ": instances[0].name: '${' without its '}'"},
		{"{\"instances\": [{\"name\": \"a\", \"http\": \"http://x/\", \"mqtt\": "
		 "\"mqtt://x/t\"}]}",
		 file + ": instances[0]: give one output, not both http and mqtt"},
		{"{\"instances\": [{\"name\": \"a\", \"http\": \"ftp://x\"}]}",
		 file + ": instances[0].http: expects an http:// or https:// URL, got 'ftp://x'"},
		{"{\"instances\": [{\"name\": \"a\", \"options\": 3}]}",
		 file + ": instances[0].options: expects an object"},
		{"{\"instances\": [{\"name\": \"a\", \"options\": {\"wifi_segments\": 600}}]}",
		 "instance 'a': option 'wifi_segments': 600 is outside 0..512"},
		{"{\"instances\": [{\"name\": \"a\", \"options\": {\"nope\": 1}}]}",
		 "instance 'a': unknown option 'nope' (options: wifi_db, wifi_segments, "
		 "wifi_object, wifi_filter, wifi_filter_name, wifi_filter_mac, "
		 "wifi_filter_signal)"},
		{"{\"instances\": [{\"name\": \"a\", \"options\": {\"wifi_filter\": \"nosuch\"}}]}",
		 "instance 'a': option 'wifi_filter': unknown choice 'nosuch' (choices: all (0), "
		 "name (1), mac (2), signal (3))"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		std::string error;
		try {
			load_text(c.text, "c.json");
		} catch (const config_error &e) {
			error = e.what();
		}
		EXPECT_EQ(error, c.message);
	}
	std::string deep = std::string(40, '[') + std::string(40, ']');
	try {
		load_text(deep, "c.json");
		ADD_FAILURE() << "a document nested 40 deep was taken";
	} catch (const config_error &e) {
		EXPECT_EQ(std::string(e.what()), file + ": values nested deeper than 32 levels");
	}
}

/* ${VAR} forms in a text; a missing variable is an error (ErrorsNameWhatIsWrong). */
TEST(ConfigFile, VariablesAreSubstitutedInTexts)
{
	setenv("DS_TEST_DB", "/data/scan.db", 1);
	setenv("DS_TEST_EMPTY", "", 1);
	unsetenv("DS_TEST_UNSET");
	struct {
		const char *text, *expected;
	} cases[] = {
		{"${DS_TEST_DB}", "/data/scan.db"},
		{"db=${DS_TEST_DB}.bak", "db=/data/scan.db.bak"},
		{"${DS_TEST_UNSET:-/tmp/d}", "/tmp/d"},
		{"${DS_TEST_EMPTY:-/tmp/d}", "/tmp/d"}, /* empty as unset, as a shell's :- */
		{"${DS_TEST_DB:-/tmp/d}", "/data/scan.db"},
		{"${DS_TEST_DB:?needed}", "/data/scan.db"},
		{"${DS_TEST_EMPTY}", ""},
		{"$${DS_TEST_DB}", "${DS_TEST_DB}"},
		{"cost: 5$ or $5", "cost: 5$ or $5"},
		{"$$$$", "$$"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(substitute_variables(c.text, "v"), c.expected) << c.text;
	EXPECT_THROW(substitute_variables("${DS_TEST_EMPTY:?}", "v"), config_error);
}

/* A setting holds from the flag's default, the host object, the instance
 * and the command line, each over the one before. */
TEST(ConfigFile, InstanceOverHostAndCommandLineOverBoth)
{
	const ds_plugin &plugin = *host().plugin;
	const char *text =
		R"({"host": {"interval": 500, "max_failures": 3, "http_headers": {"X-A": "1"},
				  "output_file": "/tmp/all.jsonl"},
			       "instances": [{"name": "a"},
					     {"name": "b", "interval": 700, "http_headers": ["X-B: 2"],
					      "exec": "cat"}]})";
	config_document document = parse_config_document(text, "c.json");
	for (bool override_on_command_line : {false, true}) {
		SCOPED_TRACE(override_on_command_line);
		std::vector<std::string> args = {"ds-host", "--config", "c.json"};
		if (override_on_command_line)
			args.insert(args.end(), {"--interval", "900", "--http-header", "X-C: 3"});
		std::vector<char *> argv;
		for (std::string &arg : args)
			argv.push_back(&arg[0]);
		options o = parse_command_line(static_cast<int>(argv.size()), argv.data());
		apply_host_settings(o, document);
		auto configs = instances_of_document(plugin, document, o);
		ASSERT_EQ(configs.size(), 2u);
		const instance_config &a = *configs[0], &b = *configs[1];
		EXPECT_EQ(a.settings.interval_ms(), override_on_command_line ? 900 : 500);
		EXPECT_EQ(b.settings.interval_ms(), override_on_command_line ? 900 : 700);
		EXPECT_EQ(a.settings.max_failures(), 3);
		EXPECT_EQ(b.settings.max_backoff_ms(), 60000);
		using list = std::vector<std::string>;
		const flag &header = output_row("--http-header");
		EXPECT_EQ(a.settings.values.list(header),
			  override_on_command_line ? list{"X-C: 3"} : list{"X-A: 1"});
		EXPECT_EQ(b.settings.values.list(header),
			  override_on_command_line ? list{"X-C: 3"} : list{"X-B: 2"});
		EXPECT_EQ(a.settings.output.kind, nullptr)
			<< "the host's output is no instance's own";
		EXPECT_EQ(o.output.target, "/tmp/all.jsonl");
		EXPECT_STREQ(b.settings.output.kind->config_key, "exec");
	}
}

/* --help is made from the flags' rows: every row is in it once, with its
 * default where its text names one. */
TEST(CommandLine, HelpListsEveryFlagOnceWithItsDefault)
{
	std::string help = usage_text();
	for (const char *line :
	     {"  --interval MS       pause when nothing waits, and the first pause after a\n"
	      "                      failed delivery, at least 10 (default: 1000)\n",
	      "  --metrics-interval S  (default: 10)\n",
	      "  --exec-timeout S    a command of --exec still running after S seconds is\n",
	      "  --delivery-timeout MS a whole delivery, the peer's answer or\n",
	      "  --connect-timeout MS  to reach the peer (default: 10000)\n"})
		EXPECT_NE(help.find(line), std::string::npos) << line;
	for (const char *flag : {"  --connect-timeout ", "  --exec-timeout ", "  --http-header ",
				 "  --mqtt-ca ", "  --http "}) {
		size_t first = help.find(flag);
		EXPECT_NE(first, std::string::npos) << flag;
		EXPECT_EQ(help.find(flag, first + 1), std::string::npos) << flag << " twice";
	}
	char program[] = "ds-host";
	char *argv[] = {program, nullptr};
	options o = parse_command_line(1, argv);
	EXPECT_EQ(o.interval_ms, 1000);
	EXPECT_EQ(o.max_backoff_ms, 60000);
	EXPECT_EQ(o.max_failures, 5);
	EXPECT_EQ(o.metrics_interval_s, 10);
	EXPECT_EQ(o.name, "1");
	EXPECT_EQ(o.label, "1");
	EXPECT_EQ(o.progress, "auto");
	EXPECT_EQ(o.values.number(output_row("--exec-timeout")), 60);
	EXPECT_EQ(o.values.number(output_row("--connect-timeout")), 10000);
	EXPECT_EQ(o.values.number(output_row("--delivery-timeout")), 30000);
}

} // namespace
