#include "host/config/command_line.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "host/common/file_checks.h"
#include "host/common/log_threshold.h"

namespace ds_host {

namespace {

/* The metrics file is renamed over: only where nothing, or a regular file, is. */
std::string check_metrics_file(const std::string &path)
{
	// lstat looks at a link itself, since a rename would replace the link and not the file it
	// names. When nothing is at the path, the directory decides: it must take the new file written
	// beside it.
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
		return "'" + path + "' is " +
		       (S_ISLNK(st.st_mode)    ? "a symbolic link"
			: S_ISDIR(st.st_mode)  ? "a directory"
			: S_ISFIFO(st.st_mode) ? "a FIFO"
					       : "a device or socket") +
		       ", not a regular file; the metrics file replaces what is at its path";
	return unwritable_directory(directory_of(path));
}

const char usage_head[] =
	R"(usage: ds-host [--plugin PATH] [--name NAME] [--label LABEL] [-o NAME=VALUE]...
               [--config FILE] [--drain] [--check] [--interval MS]
               [--max-backoff MS] [--linger MS] [--max-failures N] [--exec-timeout SECONDS]
               [--progress auto|always|never] [--metrics-file PATH]
               [--metrics-interval S] [--metrics-mode MODE] [--log stderr|syslog]
               [--log-level LEVEL] [--debug] [OUTPUT]
       ds-host describe [--plugin PATH]
       ds-host status [--config FILE | --name NAME -o NAME=VALUE... [OUTPUT]] [--json]
       ds-host reload [--config FILE | --name NAME]
       ds-host start-over [--plugin PATH] [--config FILE] INSTANCE
       ds-host resend [--plugin PATH] [--config FILE] [OUTPUT] [--dead-letter-file PATH] INSTANCE

Loads an input plug-in, runs its instances and delivers their batches, one
JSON document a line. Progress is committed through the plug-in's status
callback only after a delivery succeeded; the plug-in keeps it in its ID
cache file under /var/run/ds/ (created when missing). One host at a time
runs an instance: a second one is refused while the first holds the lock
beside the cache file.

)";

const char usage_status[] = R"(
ds-host status reads each instance's state and changes nothing (the database
opened read-only, the cache file only read): its database and fingerprint
against the one in the ID cache file, the last confirmed row ID, the highest
row ID, the rows waiting for it (its filter applied) and the age of the
oldest and newest of them, and the process that runs it, if any. It takes
the run's command line as it is (its output and settings, which it checks
and uses for what it shows: the batches set aside, the URL sent to). --json
gives one JSON object a line. Exit status 0 when every instance could be
read, 1 otherwise.

Outputs (default: standard output):
)";

const char usage_network[] = R"(
Settings of the network outputs:
)";

const char usage_tail[] =
	R"(URLs are printed without their user-info (errors, --check, status, progress).

Examples:
  ds-host --drain -o wifi_db=/tmp/scan.db -o wifi_segments=64
  ds-host -o wifi_db=/tmp/scan.db -o wifi_filter=mac \
          -o wifi_filter_mac=02:11:22:33:44:55 -o wifi_filter_mac=02:66:77:88:99:aa
  ds-host -o wifi_db=/tmp/scan.db --exec 'curl -sf -X POST --data-binary @- http://collector/scan'
  ds-host -o wifi_db=/tmp/scan.db --http https://collector.lan/scan --http-header-file /etc/ds-host/headers
  DS_MQTT_PASSWORD=... ds-host -o wifi_db=/tmp/scan.db --mqtt mqtt://router@broker.lan/wifi/scan
  ds-host --check --config instances.json
  ds-host describe

Commands:
  describe  the plug-in's options, with their kinds, defaults, ranges and
     choices, as the plug-in itself declares them
  status  each instance's state, changing nothing: its database and
     fingerprint, the last confirmed row, the rows waiting, the process that
     runs it, since when its deliveries fail, which URL it sends to (--json:
     a line of JSON each)
  reload  the running host of that configuration file (--config) or that
     instance (--name) reads its file again (SIGHUP); waits for it, prints
     the host's line and exits 0 when everything reloaded, 1 when the host
     refused the file (the reason printed), could not apply all of it, runs
     no --config, or when no host runs them (the unit's ExecReload, so that
     systemctl reload fails with a refused file)
  start-over  the instance's progress removed (its ID cache file, or the
     file its link leads to): its next run delivers every row from the
     first. Refused while a host runs it (the process is named); the file
     goes in one step, so a kill leaves the old progress or none; prints
     what it removed. Its dead-letter file stays
  resend  the batches the instance set aside in its dead-letter file sent
     to its output again, in the file's order, each once with its key;
     each is taken out of the file once its delivery is confirmed (a kill
     sends at most one twice). A batch refused again stays; a failed
     delivery stops it, the rest staying. Refused while a host runs the
     instance. Exit 0 when every batch went, 1 otherwise. With --config the
     instance's output and dead_letter_file are the file's; without, give
     the output and --dead-letter-file

Signals:
  SIGINT, SIGTERM  stop: a delivery under way ends uncommitted, every
     instance is deinitialized, the summary is written
  SIGHUP  read --config again and check it; a bad file changes nothing, else
     the instances whose settings changed restart (ds-host reload waits for
     the outcome). A host started in a terminal stops at its hang-up, as a
     program in a terminal does: a SIGHUP from the kernel, or one that comes
     once the terminal is gone (a shell passing on the hang-up to its
     jobs); kill -HUP while the terminal is there reloads, and under nohup,
     setsid or a service every SIGHUP reloads

Exit status:
  0  done: with --drain, every instance delivered what waited; otherwise
     stopped by SIGINT, SIGTERM or its terminal's hang-up
  1  an instance could not start or run (its database missing, its cache file
     not writable), or was stopped after --max-failures failed deliveries
  2  a bad command line or configuration, a file that is no plug-in, or an
     instance that another host runs
  128 + N  a --drain stopped by signal N (130: SIGINT, 143: SIGTERM, 129: the
     terminal's hang-up) before every instance delivered what waited
)";

// The host's own checks of a value; the outputs' are in their files.
std::string take_setting_pair(setting_values &values, const flag &f, const std::string &setting)
{
	size_t eq = setting.find('=');
	if (eq == std::string::npos || eq == 0)
		return "-o expects NAME=VALUE, got '" + setting + "'";
	return f.field.store(values, f, setting);
}

const char *const progress_words[] = {"auto", "always", "never", nullptr};
const char *const log_words[] = {"stderr", "syslog", nullptr};
const char *const format_words[] = {"json", "ndjson", nullptr};

/* The logging library reads its threshold on every message: set at once. */
std::string take_log_level(setting_values &values, const flag &f, const std::string &word)
{
	std::string refused = f.field.store(values, f, word);
	if (refused.empty())
		set_log_threshold(values.log_level);
	return refused;
}

std::string take_metrics_file(setting_values &values, const flag &f, const std::string &path)
{
	std::string refused = check_metrics_file(path);
	if (!refused.empty())
		return "--metrics-file: " + refused;
	return f.field.store(values, f, path);
}

/* An octal mode of read and write bits, as chmod takes it: "0644", "640". */
std::string take_metrics_mode(setting_values &values, const flag &, const std::string &mode)
{
	bool octal = !mode.empty() && mode.size() <= 4 &&
		     mode.find_first_not_of("01234567") == std::string::npos;
	if (!octal || (std::stol(mode, nullptr, 8) & ~0666L) != 0)
		return "--metrics-mode expects an octal mode of read and write bits (0644, 0640), "
		       "got '" +
		       mode + "'";
	values.metrics_mode = std::stol(mode, nullptr, 8);
	return {};
}

/* A file the host appends to: a regular file, or none yet, in a folder that
 * takes files. */
std::string take_dead_letter_file(setting_values &values, const flag &f, const std::string &path)
{
	struct stat st;
	std::string refused;
	if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
		refused = "'" + path + "' is not a regular file";
	else if (stat(path.c_str(), &st) != 0)
		refused = unwritable_directory(directory_of(path));
	if (!refused.empty())
		return "--dead-letter-file: " + refused;
	return f.field.store(values, f, path);
}

/* A URL the HTTP output could POST to. */
std::string take_heartbeat_url(setting_values &values, const flag &f, const std::string &url)
{
	std::string refused = find_output_by_flag("--http")->check(url);
	if (!refused.empty())
		return std::string(f.name) + ": " + refused;
	return f.field.store(values, f, url);
}

/* NAME: VALUE (as a configuration file's object gives it) or NAME=VALUE,
 * kept as NAME=VALUE; a name of letters, digits, '_', '.' and '-'. */
std::string take_field(setting_values &values, const flag &f, const std::string &field)
{
	size_t end = field.find_first_of(":=");
	std::string name = field.substr(0, end);
	bool named = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
		return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
		       c == '-';
	});
	if (end == std::string::npos || !named)
		return "--field expects NAME=VALUE, a name of letters, digits, '_', '.' and '-', "
		       "got '" +
		       field + "'";
	size_t value = field[end] == ':' ? field.find_first_not_of(' ', end + 1) : end + 1;
	return f.field.store(values, f,
			     name + "=" + (value == std::string::npos ? "" : field.substr(value)));
}

std::string usage_and_exit(setting_values &, const flag &, const std::string &)
{
	std::fputs(usage_text().c_str(), stdout);
	std::exit(0);
}

std::string version_and_exit(setting_values &, const flag &, const std::string &)
{
	std::printf("ds-host %s (%s)\n", DS_HOST_VERSION, DS_HOST_SOURCE);
	std::exit(0);
}

constexpr unsigned any_line = run_line | status_line | describe_line | reload_line;
// Set for the host, and again for a single instance where that differs; --field and
// --dead-letter-file carry these bits too, though they pace nothing.
constexpr unsigned pacing = run_line | host_object | instance_object | reloadable;

// The host's flags before the outputs' own general ones in --help...
const flag run_flags[] = {
	{"--plugin", nullptr, "PATH", nullptr, field<&setting_values::plugin_path>(), 0, 0, nullptr,
	 nullptr,
	 "the plug-in shared object (default: ds_input_wifiscan.so\n"
	 "beside ds-host, or in ../lib)",
	 0, any_line | host_object | start_over_line},
	{"--name", nullptr, "NAME", "1", field<&setting_values::name>(), 0, 0, nullptr, nullptr,
	 "the instance name, part of its cache file (default: {default})", 0,
	 run_line | status_line | reload_line | one_run_only},
	{"--label", nullptr, "LABEL", nullptr, field<&setting_values::label>(), 0, 0, nullptr,
	 nullptr, "the tag of the instance's repeated messages (default: the name)", 0,
	 run_line | status_line},
	{"-o", "--option", "NAME=VALUE", nullptr, field<&setting_values::plugin_options>(), 0, 0,
	 nullptr, take_setting_pair,
	 "sets an option of the plug-in; repeat it for each entry\n"
	 "of a list option (ds-host describe lists the options)",
	 0, run_line | status_line},
	{"--config", nullptr, "FILE", nullptr, field<&setting_values::config_file>(), 0, 0, nullptr,
	 nullptr,
	 "the instances and host settings from a JSON file,\n"
	 "instead of --name, --label and -o:\n"
	 "{\"host\": {\"interval\": 500},\n"
	 " \"instances\": [{\"name\": \"lan\", \"label\": \"lan\",\n"
	 "  \"options\": {\"wifi_db\": \"${DB:-/tmp/wifi_scan_db}\",\n"
	 "              \"wifi_filter\": \"mac\",\n"
	 "              \"wifi_filter_mac\": [\"02:11:22:33:44:55\"]},\n"
	 "  \"output_file\": \"/tmp/lan.jsonl\"}]}\n"
	 "host: every flag of a run by its name, '-' as '_'\n"
	 "(max_backoff, http_headers, an output's key); an\n"
	 "instance: its output (keys below), the outputs'\n"
	 "settings, interval, max_backoff, linger, max_failures,\n"
	 "fields, dead_letter_file, format, max_rate and\n"
	 "max_batch_bytes, over the host's; flags given here\n"
	 "are over both. Texts take ${VAR}, ${VAR:-default},\n"
	 "${VAR:?message} and $$.\n"
	 "SIGHUP reads the file again: what changed restarts",
	 0, run_line | status_line | reload_line | start_over_line},
	{"--drain", nullptr, nullptr, nullptr, field<&setting_values::drain>(), 0, 0, nullptr,
	 nullptr,
	 "run until no instance hands anything over, then exit\n"
	 "(default: follow the database, polling at --interval)",
	 0, run_line | host_object | one_run_only},
	{"--no-file-watch", nullptr, nullptr, nullptr, field<&setting_values::no_file_watch>(), 0,
	 0, nullptr, nullptr,
	 "follow the databases by polling at --interval only; by\n"
	 "default a change of a database's files (inotify) starts\n"
	 "a run at once, and --interval is the longest pause",
	 0, run_line | host_object},
	{"--check", nullptr, nullptr, nullptr, field<&setting_values::check>(), 0, 0, nullptr,
	 nullptr,
	 "check the command line or configuration and load the\n"
	 "plug-in, print the instances as they would run, check\n"
	 "what they need (each database read-only, the cache\n"
	 "directory, output directories, CA and password files,\n"
	 "names) and exit, 2 after a line per problem; options\n"
	 "that do nothing are warned of; nothing is created and\n"
	 "no callback runs",
	 0, run_line | checking_only},
	{"--connect", nullptr, nullptr, nullptr, field<&setting_values::connect>(), 0, 0, nullptr,
	 nullptr,
	 "with --check: connect to each instance's broker or\n"
	 "collector and show it the credentials, sending no row\n"
	 "(MQTT: a connect; HTTP: a HEAD request), a line each",
	 0, run_line | checking_only},
	{"--interval", nullptr, "MS", "1000", field<&setting_values::interval_ms>(), 0, 86400000,
	 "milliseconds", nullptr,
	 "pause when nothing waits, and the first pause after a\n"
	 "failed delivery, at least 10 (default: {default})",
	 0, pacing},
	{"--max-backoff", nullptr, "MS", "60000", field<&setting_values::max_backoff_ms>(), 0,
	 86400000, "milliseconds", nullptr,
	 "failed deliveries are retried after pauses that double\n"
	 "from --interval up to this, with jitter (default: {default})",
	 0, pacing},
	{"--linger", nullptr, "MS", "30", field<&setting_values::linger_ms>(), 0, 60000,
	 "milliseconds", nullptr,
	 "after a change of a database, gather further changes\n"
	 "this long into one run, so that rows committed one by\n"
	 "one fill a batch; a full batch waits for none of it\n"
	 "(default: {default}; 0: run at once)",
	 0, pacing},
	{"--max-failures", nullptr, "N", "5", field<&setting_values::max_failures>(), 1, 1000000,
	 "a count", nullptr,
	 "with --drain: stop an instance after N failed deliveries\n"
	 "in a row, and exit 1 (default: {default})",
	 0, pacing},
	{"--field", nullptr, "NAME=VALUE", nullptr, field<&setting_values::fields>(), 0, 0, nullptr,
	 take_field,
	 "a fixed text field that every row gains after its own\n"
	 "(repeatable; in a file an object, \"fields\": {\"router\":\n"
	 "\"{hostname}\"}); a name the row has stays the row's",
	 0, pacing | identity_field},
	{"--dead-letter-file", nullptr, "PATH", nullptr, field<&setting_values::dead_letter_file>(),
	 0, 0, nullptr, take_dead_letter_file,
	 "a batch the peer refused for good (HTTP 4xx but 408,\n"
	 "429 and a wrong target's 401, 403, 404, 405, 407, 421;\n"
	 "MQTT: not authorized, a bad topic or payload, too\n"
	 "large) is appended to PATH as a line of JSON with\n"
	 "its key, reason and time, then committed, and the\n"
	 "instance goes on (default: kept and retried)",
	 0, pacing | status_line},
	{"--format", nullptr, "FORMAT", "json", choice<&setting_values::format>(format_words), 0, 0,
	 nullptr, nullptr,
	 "a batch's body: json (the default), one JSON document\n"
	 "(an array of its rows); ndjson, a row a line, each\n"
	 "ending in a newline (HTTP: application/x-ndjson)",
	 0, pacing},
	{"--max-rate", nullptr, "ROWS", "0", field<&setting_values::max_rate>(), 0, 100000000,
	 "rows per second", nullptr,
	 "deliver at most ROWS rows a second per instance, so that\n"
	 "a backlog drains at that pace: the first batch at once,\n"
	 "each later one once the rate has made up its rows\n"
	 "(default: 0, no limit)",
	 0, pacing},
	{"--max-batch-bytes", nullptr, "N", "0", field<&setting_values::max_batch_bytes>(), 0,
	 1000000000, "bytes", nullptr,
	 "cut a batch whose body would exceed N bytes (fields\n"
	 "and all, before compression) at row boundaries into\n"
	 "parts sent in order, each with the key of its rows; a\n"
	 "row larger than N goes alone. A part the peer finds too\n"
	 "large (HTTP 413, MQTT's packet size) is halved, with or\n"
	 "without N (default: 0, no cap)",
	 0, pacing},
	{"--heartbeat", nullptr, "S", nullptr, field<&setting_values::heartbeat_s>(), 1, 86400,
	 "seconds", nullptr,
	 "every S seconds the host's status, a JSON object with\n"
	 "each instance's figures of ds-host status --json and\n"
	 "its deliveries, failures and last delivery: published\n"
	 "retained to --heartbeat-topic on an MQTT instance's\n"
	 "connection, POSTed to --heartbeat-url; once for each\n"
	 "topic or URL, by the first instance that has it; a\n"
	 "failed one is logged, never retried (default: none)",
	 0, pacing},
	{"--heartbeat-url", nullptr, "URL", nullptr, field<&setting_values::heartbeat_url>(), 0, 0,
	 nullptr, take_heartbeat_url,
	 "with --heartbeat: POSTed to this http:// or https://\n"
	 "URL, whatever the output, with the --http-* settings\n"
	 "(TLS, headers) and the network time-outs;\n"
	 "placeholders as in --http",
	 0, pacing | identity_url},
};

// ... and after them.
const flag watch_flags[] = {
	{"--progress", nullptr, "WHEN", "auto", choice<&setting_values::progress>(progress_words),
	 0, 0, nullptr, nullptr,
	 "a status line per instance on standard error, redrawn at\n"
	 "most 4 times a second: rows delivered, rows per second,\n"
	 "rows waiting, an ETA while they fall, failures in a row\n"
	 "and the last error; auto (the default): only when\n"
	 "standard error is a terminal; always; never",
	 0, run_line | host_object},
	{"--metrics-file", nullptr, "PATH", nullptr, field<&setting_values::metrics_file>(), 0, 0,
	 nullptr, take_metrics_file,
	 "every --metrics-interval seconds and at exit, each\n"
	 "instance's counters in the Prometheus text format,\n"
	 "written beside PATH and renamed over it (for a node\n"
	 "exporter's textfile collector)",
	 0, run_line | host_object},
	{"--metrics-interval", nullptr, "S", "10", field<&setting_values::metrics_interval_s>(), 1,
	 86400, "seconds", nullptr, "how often the metrics file is written (default: {default})", 2,
	 run_line | host_object},
	{"--metrics-mode", nullptr, "MODE", nullptr, field<&setting_values::metrics_mode>(), 0, 0,
	 nullptr, take_metrics_mode,
	 "the metrics file's mode, octal (0644: readable by every\n"
	 "user, as a node exporter that runs as its own user needs;\n"
	 "default: as the umask makes it, 0640 under the service)",
	 0, run_line | host_object},
	{"--log", nullptr, "WHERE", "stderr", choice<&setting_values::log>(log_words), 0, 0,
	 nullptr, nullptr,
	 "stderr (the default): the logging library's lines, each\n"
	 "after its time (ISO 8601) unless standard error is the\n"
	 "journal's (JOURNAL_STREAM); syslog: facility daemon,\n"
	 "ident ds-host",
	 0, run_line | host_object},
	{"--log-level", nullptr, "LEVEL", nullptr,
	 choice<&setting_values::log_level>(log_level_words), 0, 0, nullptr, take_log_level,
	 "the lowest level logged, of debug, notice, info, warning\n"
	 "and error, in that order (the logging library's: it sets\n"
	 "NORV_LOG_LEVEL, 0 to 4; default 1, notice): info hides\n"
	 "notice lines, debug shows the lines tagged trace:; to\n"
	 "syslog they go as debug, notice, info, warning and err",
	 0, run_line | status_line | host_object | reloadable},
	{"--debug", nullptr, nullptr, nullptr, field<&setting_values::debug>(), 0, 0, nullptr,
	 nullptr, "print each batch handed over on standard error", 0, run_line | host_object},
	{"--help", "-h", nullptr, nullptr, no_field(flag_kind::on_off), 0, 0, nullptr,
	 usage_and_exit, "this text", 0, any_line},
	{"--version", nullptr, nullptr, nullptr, no_field(flag_kind::on_off), 0, 0, nullptr,
	 version_and_exit, "the version of ds-host and of its sources", 0, any_line},
	{"--json", nullptr, nullptr, nullptr, field<&setting_values::json>(), 0, 0, nullptr,
	 nullptr, nullptr, 0, status_line},
};

// This order is the one in which flags are found and file keys listed. usage_text walks the two
// tables separately, because some output settings are printed between them.
const flag_list host_flags[] = {list_of(run_flags), list_of(watch_flags)};

const flag *find_flag(const std::string &arg)
{
	const flag *found = nullptr;
	for_each_row([&](const flag &f) {
		if (!found && (arg == f.name || (f.alias && arg == f.alias)))
			found = &f;
	});
	return found;
}

} // namespace

std::string usage_text(std::string (*write_flag)(const flag &))
{
	std::string text = usage_head;
	for (const flag &f : run_flags)
		text += write_flag(f);
	for (const output_kind *kind : output_kinds)
		if (kind->help_section == output_kind::with_host_flags)
			for (const flag &f : kind->settings)
				text += write_flag(f);
	for (const flag &f : watch_flags)
		if (f.help)
			text += write_flag(f);
	text += usage_status;
	for (const output_kind *kind : output_kinds) {
		flag row{kind->flag, nullptr, kind->value_name, nullptr, no_field(flag_kind::text),
			 0,          0,       nullptr,          nullptr, kind->description,
			 0,          run_line};
		text += write_flag(row);
		text += std::string(22, ' ') + "(configuration file: \"" + kind->config_key +
			"\")\n";
	}
	text += usage_network;
	std::vector<const flag *> shared;
	for (const output_kind *kind : output_kinds) {
		if (kind->help_section != output_kind::with_network_settings)
			continue;
		for (const flag &f : kind->settings)
			text += write_flag(f);
		for (const flag &f : kind->shared_settings)
			if (std::find(shared.begin(), shared.end(), &f) == shared.end())
				shared.push_back(&f);
	}
	for (const flag *f : shared)
		text += write_flag(*f);
	return text + usage_tail;
}

void for_each_row(const std::function<void(const flag &)> &visit)
{
	for (const flag_list &rows : host_flags)
		for (const flag &f : rows)
			visit(f);
	std::vector<const flag *> shared;
	for (const output_kind *kind : output_kinds) {
		for (const flag &f : kind->settings)
			visit(f);
		for (const flag &f : kind->shared_settings)
			if (std::find(shared.begin(), shared.end(), &f) == shared.end()) {
				shared.push_back(&f);
				visit(f);
			}
	}
}

std::string values_signature(const setting_values &values, unsigned where)
{
	std::string out;
	for_each_row([&](const flag &f) {
		if (!(f.where & where))
			return;
		out += f.name;
		for (const std::string &value : value_texts(values, f))
			out += '\0' + value;
		out += '\n';
	});
	return out;
}

void rewrite_texts(setting_values &values, unsigned where,
		   const std::function<std::string(const flag &, const std::string &)> &change)
{
	for_each_row([&](const flag &f) {
		if (!(f.where & where))
			return;
		if (std::string *text = f.field.text_field ? f.field.text_field(values) : nullptr)
			*text = change(f, *text);
		if (std::vector<std::string> *list =
			    f.field.list_field ? f.field.list_field(values) : nullptr)
			for (std::string &entry : *list)
				entry = change(f, entry);
	});
}

void give(options &o, const char *name, const std::string &value)
{
	const flag *f = find_flag(name);
	if (!f)
		throw usage_error(std::string("unknown argument '") + name + "'");
	std::string refused = take_value(o, *f, value);
	if (!refused.empty())
		throw usage_error(refused);
	o.given.insert(f->name);
}

options default_options()
{
	options o;
	for_each_row([&](const flag &f) {
		if (f.default_value)
			take_value(o, f, f.default_value);
	});
	return o;
}

// Lists the keys that an object of the file may hold. An entry has either a setting or an output
// kind, and the other pointer is null. The kinds' own keys are listed for the host object only, so
// an instance's output key is not found here.
std::vector<file_key> file_keys(file_scope scope)
{
	unsigned wanted = scope == file_scope::host ? host_object : instance_object;
	std::vector<file_key> keys;
	auto add = [&](const flag &f) {
		if (!(f.where & wanted))
			return;
		// A row shared by several kinds is listed once. An output's entry has a null setting and
		// so never matches.
		for (const file_key &k : keys)
			if (k.setting == &f)
				return;
		keys.push_back({file_key_of(f), &f, nullptr});
	};
	for (const flag_list &rows : host_flags)
		for (const flag &f : rows)
			add(f);
	for (const output_kind *kind : output_kinds) {
		if (scope == file_scope::host)
			keys.push_back({kind->config_key, nullptr, kind});
		for (const flag &f : kind->settings)
			add(f);
		for (const flag &f : kind->shared_settings)
			add(f);
	}
	return keys;
}

std::string unreloadable(const options &now, const options &then)
{
	std::string names;
	for_each_row([&](const flag &f) {
		if ((f.where & host_object) && !(f.where & reloadable) &&
		    value_texts(now, f) != value_texts(then, f))
			names += (names.empty() ? "" : ", ") + file_key_of(f);
	});
	return names;
}

void take_file_setting(options &o, const flag &f, const nlohmann::json &value,
		       const std::string &where)
{
	if (o.given.count(f.name))
		return;
	auto text_of = [&](const nlohmann::json &v) {
		if (v.is_string())
			return v.get<std::string>();
		if (v.is_number_integer())
			return v.dump();
		throw config_error(where + ": expects a text or an integer, got " + v.dump());
	};
	auto take = [&](const std::string &text) {
		std::string refused = take_value(o, f, text);
		if (refused.empty())
			return;
		if (!o.check) /* --check lists every refused value */
			throw config_error(where + ": " + refused);
		o.refused_values->push_back(where + ": " + refused);
	};
	if (f.kind() == flag_kind::on_off) {
		if (!value.is_boolean())
			throw config_error(where + ": expects true or false");
		if (value.get<bool>())
			take(f.name);
	} else if (f.kind() == flag_kind::list) {
		if (f.field.clear)
			f.field.clear(o);
		if (value.is_object()) {
			for (auto it = value.begin(); it != value.end(); ++it)
				take(it.key() + ": " + text_of(it.value()));
		} else if (value.is_array()) {
			for (const nlohmann::json &entry : value)
				take(text_of(entry));
		} else {
			take(text_of(value));
		}
	} else {
		take(text_of(value));
	}
}

options parse_command_line(int argc, char **argv)
{
	options o = default_options();
	int i = 1;
	static const struct {
		const char *word;
		host_command command;
	} commands[] = {{"describe", host_command::describe},
			{"status", host_command::status},
			{"reload", host_command::reload},
			{"start-over", host_command::start_over},
			{"resend", host_command::resend}};
	for (const auto &c : commands)
		if (argc > 1 && std::string(argv[1]) == c.word) {
			o.command = c.command;
			i = 2;
			break;
		}
	const char *upkeep = o.command == host_command::start_over ? "start-over"
			     : o.command == host_command::resend   ? "resend"
								   : nullptr;
	unsigned command = o.command == host_command::describe ? describe_line
			   : o.command == host_command::status ? status_line
			   : o.command == host_command::reload ? reload_line
							       : run_line;
	/* --check lists every refused value; a run stops at the first */
	bool checking = o.command == host_command::run &&
			std::any_of(argv + i, argv + argc,
				    [](const char *arg) { return std::string(arg) == "--check"; });
	auto refuse = [&](const std::string &refused) {
		if (!checking)
			throw usage_error(refused);
		o.refused_values->push_back(refused);
	};
	auto take = [&](const flag &f, const std::string &value) {
		std::string refused = secret_on_command_line(f, value);
		if (refused.empty())
			refused = take_value(o, f, value);
		if (!refused.empty())
			refuse(refused);
	};
	/* status takes a run's command line as it is: what does not concern it
	 * is read, checked, and changes nothing */
	auto accepted = [&](const flag *f) {
		if (!f)
			return false;
		if (f->where & command)
			return true;
		return o.command == host_command::status && (f->where & run_line) &&
		       !(f->where & checking_only);
	};
	for (; i < argc; i++) {
		std::string arg = argv[i];
		const flag *f = find_flag(arg);
		if (o.command == host_command::describe && !(f && (f->where & command))) {
			throw usage_error("describe takes only --plugin, not " + arg);
		} else if (o.command == host_command::status && !accepted(f) &&
			   !(!f && find_output_by_flag(arg))) {
			throw usage_error("status takes the flags of a run (its output, "
					  "--dead-letter-file, ...), --config and --json, not " +
					  arg);
		} else if (o.command == host_command::reload && !(f && (f->where & command))) {
			throw usage_error("reload takes --config FILE or --name NAME, not " + arg);
		} else if (upkeep && !arg.empty() && arg[0] != '-') {
			if (!o.instance.empty())
				throw usage_error(std::string(upkeep) +
						  " takes one instance, not both '" + o.instance +
						  "' and '" + arg + "'");
			o.instance = arg;
		} else if (o.command == host_command::start_over &&
			   !(f && (f->where & start_over_line))) {
			throw usage_error("start-over takes --plugin, --config and the instance's "
					  "name, not " +
					  arg);
		} else if (o.command == host_command::resend && f &&
			   (f->where & (checking_only | one_run_only))) {
			throw usage_error(
				"resend takes the instance's name, its output's settings, "
				"--config and --dead-letter-file, not " +
				arg);
		} else if (accepted(f)) {
			o.given.insert(f->name);
			if (f->kind() == flag_kind::on_off) {
				take(*f, arg);
				continue;
			}
			if (i + 1 >= argc)
				throw usage_error(std::string("option ") + argv[i] +
						  " needs a value");
			take(*f, argv[++i]);
		} else if (const output_kind *kind = find_output_by_flag(arg)) {
			if (i + 1 >= argc)
				throw usage_error(std::string("option ") + argv[i] +
						  " needs a value");
			std::string target = argv[++i];
			if (o.output.kind && o.output.kind != kind)
				throw usage_error(std::string("give one output, not both ") +
						  o.output.kind->flag + " and " + kind->flag);
			std::string refused = check_targets(*kind, target);
			if (refused.empty() && o.output.kind) /* again: one more to fail over to */
				refused = add_target(*kind, &o.output.target, target);
			if (!refused.empty()) {
				refuse(arg + ": " + refused);
				continue;
			}
			if (!o.output.kind)
				o.output = {kind, target};
			o.given.insert(kind->flag);
		} else {
			throw usage_error("unknown argument '" + arg + "' (see ds-host --help)");
		}
	}
	if (o.command == host_command::reload &&
	    o.given.count("--config") + o.given.count("--name") != 1)
		throw usage_error("reload takes --config FILE or --name NAME: the host that runs "
				  "that file or that instance");
	if (upkeep && o.instance.empty())
		throw usage_error(std::string(upkeep) + " takes the instance's name: ds-host " +
				  upkeep + " [--config FILE] INSTANCE");
	if (upkeep && o.config_file.empty())
		give(o, "--name", o.instance); /* the one instance of the command line */
	if (o.connect && !o.check)
		throw usage_error(
			"--connect goes with --check: it checks the outputs, and runs nothing");
	if (!o.config_file.empty() &&
	    (o.given.count("--name") || o.given.count("--label") || !o.plugin_options.empty()))
		throw usage_error("--name, --label and -o make one instance; with --config the "
				  "instances are the file's (put the options there)");
	if (o.label.empty())
		o.label = o.name;
	return o;
}

} // namespace ds_host
