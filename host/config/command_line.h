// ds-host's command line.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/common/text.h"
#include "host/outputs/output.h"
#include "host/settings/flags.h"
#include "host/settings/setting_values.h"

namespace ds_host {

// Exit statuses, as --help and the README document them.
enum exit_status {
	exit_done = 0,   /* every instance ran and did what it was asked */
	exit_failed = 1, /* an instance could not start or run, or was stopped by failures */
	exit_usage =
		2, /* a bad command line or configuration, or an instance held by another host */
};

enum class host_command { run, describe, status, reload, start_over, resend };

// What the command line asks for: every row's value (setting_values), each
// row's default taken before the command line, then what the command line
// and a configuration file give.
struct options : setting_values {
	host_command command = host_command::run;
	output_choice output; /* for every instance that names none of its own */
	std::string instance; /* start-over, resend: the instance named */
	// the flags the command line gave, which a configuration file does not override
	std::set<std::string> given;
	// With --check: the values refused (a file that cannot be read, a
	// folder missing), each a problem --check lists with the others rather
	// than stopping at the first; shared by the copies an instance's
	// settings start from.
	std::shared_ptr<std::vector<std::string>> refused_values =
		std::make_shared<std::vector<std::string>>();
};

// Parses the arguments; --help prints the usage and exits 0.
options parse_command_line(int argc, char **argv);

// Every flag's default, as before a command line.
options default_options();

// Gives the row of that flag a value, as the command line would.
void give(options &o, const char *name, const std::string &value);

// A configuration file's keys that name rows: in its "host" object those
// whose row says host_object, and the outputs; in an instance those whose
// row says instance_object. A key is file_key_of the row.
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

// Every row once: the host's, then each output's, one shared by several
// outputs at its first.
void for_each_row(const std::function<void(const flag &)> &visit);

// The values of the rows that may be given where `where` says, for telling
// whether two sets of values differ.
std::string values_signature(const setting_values &values, unsigned where);

// Each text of the rows that may be given where `where` says (a text, each
// entry of a list of texts) replaced by what change makes of it.
void rewrite_texts(
	setting_values &values, unsigned where,
	const std::function<std::string(const flag &f, const std::string &value)> &change);

// The file keys of the host object's rows that a reload does not change
// and whose values differ between now and then, in the rows' order.
std::string unreloadable(const options &now, const options &then);

// --help; write_flag writes each flag's lines (the manual page's differ).
std::string usage_text(std::string (*write_flag)(const flag &) = flag_help);

} // namespace ds_host
