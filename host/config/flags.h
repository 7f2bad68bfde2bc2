// ds-host's flags as rows of tables: the command line is parsed and --help
// is written from them. The host's own rows are in command_line.cpp; each
// output's rows are in its own file, beside the output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ds_host {

struct options;

// The outputs' settings by their flag's name: each flag's default, then what
// the command line gave. Each output reads the ones it has rows for.
class setting_values {
public:
	void set(const std::string &flag, const std::string &value);
	void add(const std::string &flag, const std::string &value);
	void clear(const std::string &flag);
	// Every value, for telling whether two sets of settings differ.
	std::string signature() const;
	// The value; "" when the flag has none.
	const std::string &text(const std::string &flag) const;
	// A number flag's value, checked when it was taken.
	long number(const std::string &flag) const;
	const std::vector<std::string> &list(const std::string &flag) const;

private:
	std::map<std::string, std::vector<std::string>> values_;
};

// The commands that take a flag.
enum flag_command : unsigned {
	for_run = 1,
	for_status = 2,
	for_describe = 4,
	flag_repeatable = 8, /* each time given adds an entry */
};

// A flag's range whose value is no number: low 1, high no_number.
constexpr long no_number = 0;

struct flag {
	const char *name;          /* "--interval" */
	const char *alias;         /* another spelling ("-h"), or NULL */
	const char *value_name;    /* "MS"; NULL: the flag takes no value */
	const char *default_value; /* taken before the command line; NULL: none */
	long low, high;            /* a number's range; low > high: the value is no number */
	const char *unit;          /* a number's unit, for its error message */
	// Checks the value and stores it; throws usage_error.
	void (*take)(options &o, const flag &f, const std::string &value);
	// --help: the lines after the flag's column, "{default}" standing for
	// the default; gap 0 starts them at column 22 (on the next line when
	// the flag is wider), else after that many blanks.
	const char *help;
	int gap;
	unsigned commands;
};

struct flag_list {
	const flag *rows;
	size_t count;
	const flag *begin() const { return rows; }
	const flag *end() const { return rows + count; }
};

template <size_t n>
constexpr flag_list list_of(const flag (&rows)[n])
{
	return {rows, n};
}

// A number in the flag's range, or usage_error naming the flag.
long flag_number(const flag &f, const std::string &text);

// Stores an output's setting: a number checked, a list flag's value added.
void take_setting(options &o, const flag &f, const std::string &value);
void take_list_setting(options &o, const flag &f, const std::string &value);

// The flag's lines of --help.
std::string flag_help(const flag &f);

} // namespace ds_host
