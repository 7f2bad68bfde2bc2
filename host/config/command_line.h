// ds-host's command line.
#pragma once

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
};

// Parses the arguments; --help prints the usage and exits 0.
options parse_command_line(int argc, char **argv);

// --help; write_flag writes each flag's lines (the manual page's differ).
std::string usage_text(std::string (*write_flag)(const flag &) = flag_help);

} // namespace ds_host
