// ds-host's command line.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/config/flags.h"
#include "host/config/host_config.h"
#include "host/outputs/output.h"

namespace ds_host {

// Exit statuses, as --help and the README document them.
enum exit_status {
	exit_done = 0,   /* every instance ran and did what it was asked */
	exit_failed = 1, /* an instance could not start or run, or was stopped by failures */
	exit_usage =
		2, /* a bad command line or configuration, or an instance held by another host */
};

struct usage_error : std::runtime_error {
	explicit usage_error(const std::string &what) : std::runtime_error(one_line(what)) {}
};

enum class host_command { run, describe, status };

// What the command line asks for. The defaults are those of the flags'
// rows (command_line.cpp), taken before the command line.
struct options {
	host_command command = host_command::run;
	std::string plugin_path;
	std::string name;
	std::string label;
	std::vector<std::pair<std::string, std::string>> settings; /* -o NAME=VALUE */
	std::string config_file;
	bool drain = false;
	bool check = false;
	bool json = false; /* status: one JSON object a line */
	long interval_ms = 0;
	long max_backoff_ms = 0;
	long max_failures = 0;
	output_choice output;   /* for every instance that names none of its own */
	setting_values outputs; /* the outputs' settings, by flag */
	bool debug = false;
	std::string log; /* stderr or syslog */
	std::string progress;
	std::string metrics_file;
	long metrics_interval_s = 0;
	// the flags the command line gave, which a configuration file does not override
	std::set<std::string> given;
};

// Parses the arguments; --help prints the usage and exits 0.
options parse_command_line(int argc, char **argv);

// Every flag's default, as before a command line.
options default_options();

// A configuration file's keys that name flags: in its "host" object every
// flag of a run but those naming an instance or a command; in an instance
// the outputs' settings and the pacing. A key is the flag's name without
// its dashes, '-' as '_', a repeatable flag's with an "s" (http_headers).
enum class file_scope { host, instance };
struct file_key {
	std::string key;
	const flag *setting; /* NULL: the key of an output (output_file, http...) */
	const output_kind *output;
};
std::vector<file_key> file_keys(file_scope scope);

// Takes a file's value for a flag, unless the command line gave the flag:
// a text or a number; true for a switch; for a repeatable flag a list, or
// an object of "name: value" entries, replacing what was taken before.
// where names the value in errors (config_error).
void take_file_setting(options &o, const flag &f, const nlohmann::json &value,
		       const std::string &where);

// --help; write_flag writes each flag's lines (the manual page's differ).
std::string usage_text(std::string (*write_flag)(const flag &) = flag_help);

} // namespace ds_host
