/* The configuration: a file's errors, its ${VAR} forms and precedence, and
 * --help made from the rows. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/config/command_line.h"
#include "host/config/config_file.h"
#include "host/config/host_config.h"
#include "host/outputs/mqtt_url.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_config_fixture.h"
#include "tests/support/test_host.h"

namespace {

using namespace ds_host;

/* Every error of a configuration file names the file, the instance and
 * the key or option, on one line. */
TEST(ConfigFile, ErrorsNameWhatIsWrong)
{
	// Most messages begin with this prefix. The exceptions are syntax errors, which begin with
	// file, line and column, and errors in a plugin's option values or names, which begin with the
	// instance's name.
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
		{"{\"instances\": [{\"name\": \"a\", \"options\": {\"wifi_segmnts\": 1}}]}",
		 "instance 'a': unknown option 'wifi_segmnts' (did you mean wifi_segments? "
		 "options: "
		 "wifi_db, wifi_segments, wifi_object, wifi_filter, wifi_filter_name, "
		 "wifi_filter_mac, wifi_filter_signal)"},
		{"{\"instances\": [{\"name\": \"a\", \"options\": {\"wifi_filter\": \"nosuch\"}}]}",
		 "instance 'a': option 'wifi_filter': unknown choice 'nosuch' (choices: all (0), "
		 "name (1), mac (2), signal (3))"},
	};
	// The trace puts the JSON text into a failure's output, since the rows have no other name.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// The error starts empty for each row and every expected message has text, so a document
		// that loads without an exception fails the comparison below.
		std::string error;
		try {
			load_text(c.text, "c.json");
		} catch (const config_error &e) {
			error = e.what();
		}
		EXPECT_EQ(error, c.message);
	}
	// The brackets balance, so the text is well-formed JSON and only its depth, 40 against the
	// limit of 32, can be what refuses it.
	std::string deep = std::string(40, '[') + std::string(40, ']');
	try {
		load_text(deep, "c.json");
		// Reached only when nothing was thrown. Without it, a loader that accepted the document
		// would let the test pass.
		ADD_FAILURE() << "a document nested 40 deep was taken";
	} catch (const config_error &e) {
		EXPECT_EQ(std::string(e.what()), file + ": values nested deeper than 32 levels");
	}
}

/* ${VAR} forms in a text; a missing variable is an error (ErrorsNameWhatIsWrong). */
TEST(ConfigFile, VariablesAreSubstitutedInTexts)
{
	// The cases need a variable with a value, one set to the empty string and one that is not set.
	// The last argument of 1 replaces a value inherited from the environment, and unsetenv removes
	// an inherited one that would hide the default.
	setenv("DS_TEST_DB", "/data/scan.db", 1);
	setenv("DS_TEST_EMPTY", "", 1);
	unsetenv("DS_TEST_UNSET");
	// A doubled dollar stands for one literal dollar, so "$${DS_TEST_DB}" gives the text
	// "${DS_TEST_DB}" with no lookup, and "$$$$" gives "$$". A single dollar with no brace after
	// it stays as it is, as in "5$ or $5".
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
	// With ":?" an empty variable counts as missing, just as with ":-", although the plain form
	// above takes it and gives an empty text. The message after the question mark may be empty
	// too.
	EXPECT_THROW(substitute_variables("${DS_TEST_EMPTY:?}", "v"), config_error);
}

/* A setting holds from the flag's default, the host object, the instance
 * and the command line, each over the one before. */
TEST(ConfigFile, InstanceOverHostAndCommandLineOverBoth)
{
	const ds_plugin &plugin = *host().plugin;
	// Instance a sets nothing of its own and so shows the host's values, while b replaces the
	// interval, the headers and the output. max_backoff is given nowhere, so b must show the
	// default of 60000.
	const char *text =
		R"({"host": {"interval": 500, "max_failures": 3, "http_headers": {"X-A": "1"},
				  "output_file": "/tmp/all.jsonl"},
			       "instances": [{"name": "a"},
					     {"name": "b", "interval": 700, "http_headers": ["X-B: 2"],
					      "exec": "cat"}]})";
	// Parsed once and used by both rounds. The options are parsed afresh in each round, so no flag
	// of one round reaches the other.
	config_document document = parse_config_document(text, "c.json");
	for (bool override_on_command_line : {false, true}) {
		SCOPED_TRACE(override_on_command_line);
		std::vector<std::string> args = {"ds-host", "--config", "c.json"};
		if (override_on_command_line)
			args.insert(args.end(), {"--interval", "900", "--http-header", "X-C: 3"});
		// argv holds pointers into the strings of args, so args must be complete before they are
		// taken: adding an argument later could move the strings and leave the pointers dangling.
		std::vector<char *> argv;
		for (std::string &arg : args)
			argv.push_back(&arg[0]);
		// The command line is read first although it has the last word. apply_host_settings
		// therefore has to leave alone what a flag has already set, or the 900 of the second round
		// would turn back into the host's 500.
		options o = parse_command_line(static_cast<int>(argv.size()), argv.data());
		apply_host_settings(o, document);
		auto configs = instances_of_document(plugin, document, o);
		// An ASSERT, because the next line indexes both entries.
		ASSERT_EQ(configs.size(), 2u);
		const instance_config &a = *configs[0], &b = *configs[1];
		EXPECT_EQ(a.settings.interval_ms(), override_on_command_line ? 900 : 500);
		EXPECT_EQ(b.settings.interval_ms(), override_on_command_line ? 900 : 700);
		EXPECT_EQ(a.settings.max_failures(), 3);
		EXPECT_EQ(b.settings.max_backoff_ms(), 60000);
		using list = std::vector<std::string>;
		// Header lists replace each other as a whole and are not merged: b has only "X-B: 2",
		// without the host's "X-A: 1", and a header on the command line displaces both. The object
		// form {"X-A": "1"} ends up as the same "Name: value" text as the array form.
		EXPECT_EQ(a.settings.values.http.headers,
			  override_on_command_line ? list{"X-C: 3"} : list{"X-A: 1"});
		EXPECT_EQ(b.settings.values.http.headers,
			  override_on_command_line ? list{"X-C: 3"} : list{"X-B: 2"});
		// The host's output_file stays in the options, checked through o.output below, and is not
		// copied into an instance that names no output. A null kind means that the instance has
		// none of its own.
		EXPECT_EQ(a.settings.output.kind, nullptr)
			<< "the host's output is no instance's own";
		EXPECT_EQ(o.output.target, "/tmp/all.jsonl");
		EXPECT_STREQ(b.settings.output.kind->config_key, "exec");
	}
}

/* A failover list of TLS and plain targets sends no secret to a plain one:
 * a password or headers would go in plain text when a TLS one fails. */
TEST(ConfigFile, AFailoverListKeepsItsSecretsOffPlainText)
{
	unsetenv("DS_MQTT_PASSWORD"); /* the password's only source: the file */
	temp_dir dir;
	// The path is pasted into the mqtt_password_file settings of the table, so the file has to
	// exist before the first of those documents is loaded.
	std::string password = dir.file("password");
	write_file(password, {'p', 'w', '\n'});
	const std::string mixed =
		"the failover list mixes TLS and plain URLs and carries credentials: ";
	struct {
		std::string instance;
		std::string refused; /* "" when taken */
	} cases[] = {
		{R"("http": ["https://c/x", "http://d/x"], "http_headers": {"X-Router": "r1"})",
		 mixed + "the headers of --http-header and --http-header-file would go in plain "
			 "text "
			 "to http://d/x when a TLS one fails (make every URL of the list TLS)"},
		{R"("http": ["http://d/x", "https://c/x"], "http_headers": ["Authorization: Bearer t"])",
		 mixed + "the headers of --http-header and --http-header-file would go in plain "
			 "text "
			 "to http://d/x when a TLS one fails (make every URL of the list TLS)"},
		{R"("http": ["https://c/x", "http://d/x"])", ""},
		{R"("http": ["https://c/x", "https://d/x"], "http_headers": {"X-Router": "r1"})",
		 ""},
		{R"("http": ["http://c/x", "http://d/x"], "http_headers": {"X-Router": "r1"})", ""},
		{R"("mqtt": ["mqtts://r@b1/t", "mqtt://r@b2/t"], "mqtt_password_file": ")" +
			 password + "\"",
		 mixed + "the MQTT password would go in plain text to mqtt://b2/t when a TLS one "
			 "fails (make every URL of the list TLS)"},
		{R"("mqtt": ["mqtts://b1/t", "mqtt://b2/t"], "mqtt_user": "r", "mqtt_password_file": ")" +
			 password + "\"",
		 mixed + "the MQTT password would go in plain text to mqtt://b2/t when a TLS one "
			 "fails (make every URL of the list TLS)"},
		/* no user at the plain broker: the password never goes there */
		{R"("mqtt": ["mqtts://r@b1/t", "mqtt://b2/t"], "mqtt_password_file": ")" +
			 password + "\"",
		 ""},
		/* a user without a password sends no secret */
		{R"("mqtt": ["mqtts://b1/t", "mqtt://b2/t"], "mqtt_user": "r")", ""},
		{R"("mqtt": ["mqtts://r@b1/t", "mqtts://r@b2/t"], "mqtt_password_file": ")" +
			 password + "\"",
		 ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.instance);
		std::string error;
		try {
			// Each row is only the inside of an instance; this wraps it into a document with one
			// instance named a, which is where the "instance 'a': " of the expected error comes
			// from.
			load_text(R"({"instances": [{"name": "a", )" + c.instance + "}]}",
				  "c.json");
		} catch (const config_error &e) {
			error = e.what();
		}
		// An empty refused expects an empty error, which is left only when load_text threw
		// nothing.
		EXPECT_EQ(error, c.refused.empty() ? "" : "instance 'a': " + c.refused);
	}
}

/* A header that carries credentials shows in process lists on a command
 * line: refused there, its value never echoed; in a file it is fine. */
TEST(CommandLine, CredentialHeadersBelongInAFile)
{
	// The header's name decides, whatever its case and the spaces around it, as " X-Auth-TOKEN :
	// s3cret" shows. Every refused row has the same value, s3cret, so that one search can tell
	// whether the error repeats it.
	struct {
		const char *header;
		bool refused;
	} cases[] = {
		{"Authorization: Bearer s3cret", true},
		{"Proxy-Authorization: Basic s3cret", true},
		{"cookie: session=s3cret", true},
		{"X-Api-Key: s3cret", true},
		{" X-Auth-TOKEN : s3cret", true},
		{"X-Client-Secret: s3cret", true},
		{"X-Router: r1", false},
		{"X-Site: authority", false}, /* the value says nothing */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.header);
		std::vector<std::string> args = {"ds-host", "--http", "https://c/x",
						 "--http-header", c.header};
		std::vector<char *> argv;
		for (std::string &arg : args)
			argv.push_back(&arg[0]);
		std::string error;
		try {
			options o = parse_command_line(static_cast<int>(argv.size()), argv.data());
			// Reached only for a header that was taken, which must arrive in the options
			// unchanged.
			EXPECT_EQ(o.http.headers, std::vector<std::string>{c.header});
		} catch (const usage_error &e) {
			error = e.what();
		}
		// Holds in both directions: a refused header must give an error, and a harmless one must
		// give none.
		EXPECT_EQ(error.empty(), !c.refused) << error;
		if (!c.refused)
			continue;
		EXPECT_NE(error.find("would show its credentials in process lists: give it in "
				     "--http-header-file (or in the configuration file)"),
			  std::string::npos)
			<< error;
		EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
		// The same header goes through the configuration file. It is pasted into the JSON without
		// escaping, so a header added to the table must contain no quote or backslash.
		std::string text = R"({"instances": [{"name": "a", "http": "https://c/x",
					"http_headers": [")" +
				   std::string(c.header) + R"("]}]})";
		EXPECT_EQ(load_text(text, "c.json").size(), 1u) << "in a file it is taken";
	}
}

/* --help is made from the flags' rows: every row is in it once, with its
 * default where its text names one. */
TEST(CommandLine, HelpListsEveryFlagOnceWithItsDefault)
{
	std::string help = usage_text();
	// The texts are matched with their column spacing and line breaks, so wrapping a row
	// differently fails here too. Some entries stop at the end of a row's first line and leave the
	// rest of its text open.
	for (const char *line :
	     {"  --interval MS       pause when nothing waits, and the first pause after a\n"
	      "                      failed delivery, at least 10 (default: 1000)\n",
	      "  --metrics-interval S  how often the metrics file is written (default: 10)\n",
	      "  --exec-timeout S    a command of --exec still running after S seconds is\n",
	      "  --delivery-timeout MS a whole delivery, the peer's answer or\n",
	      "  --connect-timeout MS  to reach the peer (default: 10000)\n"})
		EXPECT_NE(help.find(line), std::string::npos) << line;
	// The two spaces in front pick the start of a row rather than a mention inside another row's
	// text, and the space behind keeps "--http" from matching "--http-header".
	for (const char *flag : {"  --connect-timeout ", "  --exec-timeout ", "  --http-header ",
				 "  --mqtt-ca ", "  --http "}) {
		size_t first = help.find(flag);
		EXPECT_NE(first, std::string::npos) << flag;
		// If the flag was not found at all, first + 1 wraps round to 0 and this search finds
		// nothing either, so only the check above fails.
		EXPECT_EQ(help.find(flag, first + 1), std::string::npos) << flag << " twice";
	}
	// argv takes pointers to modifiable characters, so the name is an array and not a string
	// literal. With the program's name as the only argument, every value checked below is a
	// default, and 1000, 10 and 10000 are the same numbers the help rows above state.
	char program[] = "ds-host";
	char *argv[] = {program, nullptr};
	options o = parse_command_line(1, argv);
	EXPECT_EQ(o.interval_ms, 1000);
	EXPECT_EQ(o.max_backoff_ms, 60000);
	EXPECT_EQ(o.max_failures, 5);
	EXPECT_EQ(o.metrics_interval_s, 10);
	EXPECT_EQ(o.name, "1");
	EXPECT_EQ(o.label, "1");
	EXPECT_EQ(o.progress, progress_when::automatic);
	EXPECT_EQ(o.exec.timeout_s, 60);
	EXPECT_EQ(o.network.connect_timeout_ms, 10000);
	EXPECT_EQ(o.network.delivery_timeout_ms, 30000);
}

// A file that cannot be opened gives an empty text and no error of its own, so it is the callers'
// checks that fail.
std::string reference_text()
{
	std::ifstream file(WIFISCAN_REFERENCE);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

/* The words in backquotes of the reference's item that starts with start. */
std::set<std::string> quoted_in_item(const std::string &reference, const std::string &start)
{
	// The newline in front ties the match to the start of a line, so the same words in the middle
	// of a paragraph are passed over.
	size_t at = reference.find("\n" + start);
	EXPECT_NE(at, std::string::npos) << "no item starting " << start;
	// The item ends at the next line that starts with "- ". Indented sub-items do not match and so
	// belong to it. For the last item end is npos, and substr then takes everything up to the end
	// of the text.
	size_t end = at == std::string::npos ? at : reference.find("\n- ", at + 1);
	std::string item = at == std::string::npos ? "" : reference.substr(at, end - at);
	std::set<std::string> words;
	// Only a single lower-case word between backquotes counts, so a quoted flag such as `--http`
	// or a piece of JSON is left out. The capture group drops the backquotes.
	std::regex quoted("`([a-z][a-z0-9_]*)`");
	// The iterator refers to item and quoted without copying them, so both have to be named
	// variables that outlive the loop.
	for (auto it = std::sregex_iterator(item.begin(), item.end(), quoted);
	     it != std::sregex_iterator(); ++it)
		words.insert((*it)[1]);
	return words;
}

/* The reference lists every key of the host object, and the host's own
 * keys an instance may give, as the rows have them. */
TEST(Reference, ListsEveryKeyOfTheConfigurationFile)
{
	std::string reference = reference_text();
	ASSERT_FALSE(reference.empty()) << WIFISCAN_REFERENCE;
	std::set<std::string> host = quoted_in_item(reference, "- `host` (optional)");
	// The check goes from the rows to the reference, so adding a key to the host's rows fails here
	// until the reference names it in its item.
	for (const file_key &k : file_keys(file_scope::host))
		EXPECT_TRUE(host.count(k.key)) << "the host object's " << k.key;
	std::set<std::string> instance = quoted_in_item(reference, "- Each of `instances`");
	for (const file_key &k : file_keys(file_scope::instance)) {
		// A key belongs to an output when its setting is the very same row, compared by address
		// and not by name. The braced list copies both flag_list objects, so this works only while
		// a flag_list refers to rows stored elsewhere and does not hold them itself.
		bool of_an_output = std::any_of(
			output_kinds.begin(), output_kinds.end(), [&](const output_kind *kind) {
				for (const flag_list &rows :
				     {kind->settings, kind->shared_settings})
					for (const flag &f : rows)
						if (&f == k.setting)
							return true;
				return false;
			});
		if (!of_an_output) { /* the outputs' settings are named as such */
			EXPECT_TRUE(instance.count(k.key)) << "an instance's " << k.key;
		}
	}
}

/* The default ports the reference states are those a URL without one gets. */
TEST(Reference, StatesTheDefaultPortsOfMqtt)
{
	mqtt_url plain, tls;
	// parse_mqtt_url returns its error as text, empty on success. The ports are read further down,
	// so a failed parse has to end the test here.
	ASSERT_EQ(parse_mqtt_url("mqtt://broker/t", &plain), "");
	ASSERT_EQ(parse_mqtt_url("mqtts://broker/t", &tls), "");
	// The expected phrase is built from the ports the parser filled in, so changing a default in
	// the code fails this test until the reference is changed as well.
	std::string stated = "port " + std::to_string(plain.port) + " by default (" +
			     std::to_string(tls.port) + " for `mqtts://`)";
	// Each run of white space becomes one space, so the phrase is found even where the reference
	// breaks it across lines.
	std::string reference = std::regex_replace(reference_text(), std::regex("\\s+"), " ");
	EXPECT_NE(reference.find(stated), std::string::npos) << stated;
}

} // namespace
