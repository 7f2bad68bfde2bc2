#include "host/config/command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ds_host {

namespace {

/* Headers from a file, one 'Name: value' a line (blank lines skipped); a
 * bad line is named by its number, never shown: it may hold a secret. */
void read_header_file(const std::string &path, std::vector<std::string> *headers)
{
	FILE *file = std::fopen(path.c_str(), "r");
	struct stat st;
	if (!file || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
		if (file)
			std::fclose(file);
		throw usage_error(
			"--http-header-file: cannot read '" + path + "'" +
			(file ? ": not a regular file" : ": " + std::string(std::strerror(errno))));
	}
	char line[8192];
	int number = 0;
	while (std::fgets(line, sizeof(line), file)) {
		number++;
		std::string header(line);
		bool whole = !header.empty() && header.back() == '\n';
		header.erase(header.find_last_not_of("\r\n") + 1);
		if (header.find_first_not_of(" \t") == std::string::npos)
			continue;
		if (!whole && !std::feof(file)) {
			std::fclose(file);
			throw usage_error("--http-header-file '" + path + "': line " +
					  std::to_string(number) + " is longer than 8191 bytes");
		}
		if (header.find(':') == std::string::npos ||
		    header.find('\r') != std::string::npos) {
			std::fclose(file);
			throw usage_error("--http-header-file '" + path + "': line " +
					  std::to_string(number) + " is not 'Name: value'");
		}
		headers->push_back(header);
	}
	std::fclose(file);
}

/* The metrics file is renamed over: only where nothing, or a regular file, is. */
std::string check_metrics_file(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
		return "'" + path + "' is " +
		       (S_ISLNK(st.st_mode)    ? "a symbolic link"
			: S_ISDIR(st.st_mode)  ? "a directory"
			: S_ISFIFO(st.st_mode) ? "a FIFO"
					       : "a device or socket") +
		       ", not a regular file; the metrics file replaces what is at its path";
	size_t slash = path.rfind('/');
	std::string directory =
		slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
	if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
		return "the directory '" + directory + "' does not exist";
	return {};
}

const char usage_head[] =
	R"(usage: ds-host [--plugin PATH] [--name NAME] [--label LABEL] [-o NAME=VALUE]...
               [--config FILE] [--drain] [--check] [--interval MS]
               [--max-backoff MS] [--max-failures N] [--exec-timeout SECONDS]
               [--progress auto|always|never] [--metrics-file PATH]
               [--metrics-interval S] [--debug] [OUTPUT]
       ds-host describe [--plugin PATH]
       ds-host status [--plugin PATH] [--config FILE | --name NAME -o NAME=VALUE...] [--json]

Loads an input plug-in, runs its instances and delivers their batches, one
JSON document a line. Progress is committed through the plug-in's status
callback only after a delivery succeeded; the plug-in keeps it in its ID
cache file under /var/run/ds/ (created when missing). One host at a time
runs an instance: a second one is refused while the first holds the lock
beside the cache file.

  --plugin PATH       the plug-in shared object (default: ds_input_wifiscan.so
                      beside ds-host, or in ../lib)
  --name NAME         the instance name, part of its cache file (default: 1)
  --label LABEL       the tag of the instance's repeated messages (default: the name)
  -o NAME=VALUE       sets an option of the plug-in; repeat it for each entry
                      of a list option (ds-host describe lists the options)
  --config FILE       instances from a JSON file instead of --name/-o:
                      {"instances": [{"name": "lan", "label": "lan",
                        "options": {"wifi_db": "/tmp/wifi_scan_db",
                                    "wifi_filter": "mac",
                                    "wifi_filter_mac": ["02:11:22:33:44:55"]},
                        "output_file": "/tmp/lan.jsonl"}]}
                      an instance may name its own output with the keys
                      below; -o options then apply to every instance
  --drain             run until no instance hands anything over, then exit
                      (default: follow the database, polling at --interval)
  --check             check the command line or configuration and load the
                      plug-in, print the instances as they would run, and exit;
                      nothing is created and no callback runs
  --interval MS       pause when nothing waits, and the first pause after a
                      failed delivery, at least 10 (default: 1000)
  --max-backoff MS    failed deliveries are retried after pauses that double
                      from --interval up to this, with jitter (default: 60000)
  --max-failures N    with --drain: stop an instance after N failed deliveries
                      in a row, and exit 1 (default: 5)
  --exec-timeout S    a command of --exec still running after S seconds is
                      killed with its process group, and the delivery failed
                      (default: 60; 0: no limit)
  --progress WHEN     a status line per instance on standard error, redrawn at
                      most 4 times a second: rows delivered, rows per second,
                      rows waiting, an ETA while they fall, failures in a row
                      and the last error; auto (the default): only when
                      standard error is a terminal; always; never
  --metrics-file PATH every --metrics-interval seconds and at exit, each
                      instance's counters in the Prometheus text format,
                      written beside PATH and renamed over it (for a node
                      exporter's textfile collector)
  --metrics-interval S  (default: 10)
  --debug             print each batch handed over on standard error
  --help              this text

ds-host status reads each instance's state and changes nothing (the database
opened read-only, the cache file only read): its database and fingerprint
against the one in the ID cache file, the last confirmed row ID, the highest
row ID, the rows waiting for it (its filter applied) and the age of the
oldest and newest of them, and the process that runs it, if any. --json
gives one JSON object a line. Exit status 0 when every instance could be
read, 1 otherwise.

Outputs (default: standard output):
)";

const char usage_tail[] = R"(
Settings of the network outputs:
  --http-header 'N: V'  an extra header of every POST (repeatable); never printed
  --http-header-file FILE  headers of every POST, a line 'Name: value' each,
                      for those that carry credentials (a command line shows
                      in process lists)
  --http-ca FILE      the CA certificates that verify an https:// peer (default:
                      the system's); there is no way to turn verification off
  --mqtt-ca FILE      the same for mqtts:// (default: the system's)
  --mqtt-password-file FILE  the MQTT password, first line (default: the
                      environment variable DS_MQTT_PASSWORD; never on the
                      command line, never printed)
  --mqtt-client-id ID the MQTT client ID (default: ds-host-NAME)
  --connect-timeout MS  to reach the peer (default: 10000)
  --delivery-timeout MS a whole delivery, the peer's answer or
                      acknowledgement included (default: 30000)
URLs are printed without their user-info (errors, --check, status, progress).

Examples:
  ds-host --drain -o wifi_db=/tmp/scan.db -o wifi_segments=64
  ds-host -o wifi_db=/tmp/scan.db -o wifi_filter=mac \
          -o wifi_filter_mac=02:11:22:33:44:55 -o wifi_filter_mac=02:66:77:88:99:aa
  ds-host -o wifi_db=/tmp/scan.db --exec 'curl -sf -X POST --data-binary @- http://collector/scan'
  ds-host -o wifi_db=/tmp/scan.db --http https://collector.lan/scan --http-header 'Authorization: Bearer ...'
  DS_MQTT_PASSWORD=... ds-host -o wifi_db=/tmp/scan.db --mqtt mqtt://router@broker.lan/wifi/scan
  ds-host --check --config instances.json
  ds-host describe

Exit status:
  0  done: with --drain, every instance delivered what waited; otherwise
     stopped by SIGINT or SIGTERM
  1  an instance could not start or run (its database missing, its cache file
     not writable), or was stopped after --max-failures failed deliveries
  2  a bad command line or configuration, a file that is no plug-in, or an
     instance that another host runs
)";

std::string value_after(int argc, char **argv, int &i)
{
	if (i + 1 >= argc)
		throw usage_error(std::string("option ") + argv[i] + " needs a value");
	return argv[++i];
}

long number_after(int argc, char **argv, int &i, long low, long high, const char *unit)
{
	std::string flag = argv[i];
	std::string text = value_after(argc, argv, i);
	char *end = nullptr;
	errno = 0;
	long value = std::strtol(text.c_str(), &end, 10);
	if (errno || text.empty() || *end || value < low || value > high)
		throw usage_error(flag + " expects " + unit + " (" + std::to_string(low) + ".." +
				  std::to_string(high) + "), got '" + text + "'");
	return value;
}

} // namespace

std::string usage_text()
{
	std::string text = usage_head;
	for (size_t k = 0; k < output_kind_count; k++) {
		const output_kind &kind = output_kinds[k];
		std::string flag = std::string("  ") + kind.flag + " " + kind.value_name;
		std::string description = kind.description;
		std::string indent(22, ' ');
		text += flag.size() < 22 ? flag + std::string(22 - flag.size(), ' ')
					 : flag + "\n" + indent;
		for (size_t at = 0; at < description.size();) {
			size_t newline = description.find('\n', at);
			std::string line = description.substr(at, newline == std::string::npos
									  ? std::string::npos
									  : newline - at);
			text += (at ? indent : "") + line + "\n";
			at = newline == std::string::npos ? description.size() : newline + 1;
		}
		text += indent + "(configuration file: \"" + kind.config_key + "\")\n";
	}
	return text + usage_tail;
}

options parse_command_line(int argc, char **argv)
{
	options o;
	int i = 1;
	if (argc > 1 && std::string(argv[1]) == "describe") {
		o.command = host_command::describe;
		i = 2;
	} else if (argc > 1 && std::string(argv[1]) == "status") {
		o.command = host_command::status;
		i = 2;
	}
	for (; i < argc; i++) {
		std::string arg = argv[i];
		if (arg == "--help" || arg == "-h") {
			std::fputs(usage_text().c_str(), stdout);
			std::exit(0);
		} else if (arg == "--plugin") {
			o.plugin_path = value_after(argc, argv, i);
		} else if (o.command == host_command::describe) {
			throw usage_error("describe takes only --plugin, not " + arg);
		} else if (arg == "--json" && o.command == host_command::status) {
			o.json = true;
		} else if (o.command == host_command::status && arg != "--name" &&
			   arg != "--label" && arg != "-o" && arg != "--option" &&
			   arg != "--config") {
			throw usage_error("status takes --plugin, --name, --label, -o, --config "
					  "and --json, not " +
					  arg);
		} else if (arg == "--name") {
			o.name = value_after(argc, argv, i);
		} else if (arg == "--label") {
			o.label = value_after(argc, argv, i);
		} else if (arg == "-o" || arg == "--option") {
			std::string setting = value_after(argc, argv, i);
			size_t eq = setting.find('=');
			if (eq == std::string::npos || eq == 0)
				throw usage_error("-o expects NAME=VALUE, got '" + setting + "'");
			o.settings.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
		} else if (arg == "--config") {
			o.config_file = value_after(argc, argv, i);
		} else if (arg == "--drain") {
			o.drain = true;
		} else if (arg == "--check") {
			o.check = true;
		} else if (arg == "--interval") {
			o.interval_ms = number_after(argc, argv, i, 0, 86400000, "milliseconds");
		} else if (arg == "--max-backoff") {
			o.max_backoff_ms = number_after(argc, argv, i, 0, 86400000, "milliseconds");
		} else if (arg == "--max-failures") {
			o.max_failures = number_after(argc, argv, i, 1, 1000000, "a count");
		} else if (arg == "--exec-timeout") {
			o.outputs.exec_timeout_s = number_after(argc, argv, i, 0, 86400, "seconds");
		} else if (arg == "--http-header") {
			std::string header = value_after(argc, argv, i);
			if (header.find(':') == std::string::npos ||
			    header.find_first_of("\r\n") != std::string::npos)
				throw usage_error("--http-header expects 'Name: value'");
			o.outputs.http_headers.push_back(header);
		} else if (arg == "--http-header-file") {
			read_header_file(value_after(argc, argv, i), &o.outputs.http_headers);
		} else if (arg == "--http-ca") {
			o.outputs.http_ca_file = value_after(argc, argv, i);
		} else if (arg == "--mqtt-ca") {
			o.outputs.mqtt_ca_file = value_after(argc, argv, i);
		} else if (arg == "--mqtt-password-file") {
			o.outputs.mqtt_password_file = value_after(argc, argv, i);
		} else if (arg == "--mqtt-client-id") {
			o.outputs.mqtt_client_id = value_after(argc, argv, i);
		} else if (arg == "--connect-timeout") {
			o.outputs.connect_timeout_ms =
				number_after(argc, argv, i, 1, 3600000, "milliseconds");
		} else if (arg == "--delivery-timeout") {
			o.outputs.delivery_timeout_ms =
				number_after(argc, argv, i, 1, 3600000, "milliseconds");
		} else if (arg == "--debug") {
			o.debug = true;
		} else if (arg == "--progress") {
			o.progress = value_after(argc, argv, i);
			if (o.progress != "auto" && o.progress != "always" && o.progress != "never")
				throw usage_error(
					"--progress expects auto, always or never, got '" +
					o.progress + "'");
		} else if (arg == "--metrics-file") {
			o.metrics_file = value_after(argc, argv, i);
			std::string refused = check_metrics_file(o.metrics_file);
			if (!refused.empty())
				throw usage_error("--metrics-file: " + refused);
		} else if (arg == "--metrics-interval") {
			o.metrics_interval_s = number_after(argc, argv, i, 1, 86400, "seconds");
		} else if (const output_kind *kind = find_output_by_flag(arg)) {
			std::string target = value_after(argc, argv, i);
			if (o.output.kind)
				throw usage_error(std::string("give one output, not both ") +
						  o.output.kind->flag + " and " + kind->flag);
			std::string refused = kind->check(target);
			if (!refused.empty())
				throw usage_error(arg + ": " + refused);
			o.output = {kind, target};
		} else {
			throw usage_error("unknown argument '" + arg + "' (see ds-host --help)");
		}
	}
	if (o.label.empty())
		o.label = o.name;
	return o;
}

} // namespace ds_host
