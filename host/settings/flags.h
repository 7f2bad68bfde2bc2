// ds-host's settings as rows of tables: the command line, the configuration
// file and --help are read and written from them. The host's own rows are in
// config/command_line.cpp; each output's rows are in its own file, beside
// the output. A row says what its value is and where it may be given; the
// values a command line and a file give are kept by row.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ds_host {

struct flag;

// What a row's value is.
enum class flag_kind {
	on_off, /* given or not: no value */
	text,
	number, /* in the row's range */
	list,   /* each time given adds an entry */
};

// Where a row may be given, and whether a reload changes it.
enum flag_where : unsigned {
	run_line = 1,         /* the command line of a run */
	status_line = 2,      /* the command line of ds-host status */
	describe_line = 4,    /* the command line of ds-host describe */
	host_object = 8,      /* the configuration file's "host" object */
	instance_object = 16, /* an instance of the configuration file, over the host's */
	reloadable = 32,      /* a SIGHUP that changes it in the file takes effect */
	/* its values may name {hostname}, {instance}, {machine_id} (common/identity.h) */
	identity_text = 64,    /* any text */
	identity_header = 128, /* 'Name: value', no line break */
	identity_field = 256,  /* a row's field: any text, and {batch_key} */
	identity_topic = 512,  /* an MQTT topic: a value adds no level, no wildcard */
	identity_url = 1024,   /* an HTTP URL: percent-encoded */
};

// The values given for rows: each row's default, then what the file and the
// command line gave, by row.
class setting_values {
public:
	void set(const flag &f, const std::string &value);
	void add(const flag &f, const std::string &value);
	void clear(const flag &f);
	bool has(const flag &f) const;
	// The value; "" when the row has none.
	const std::string &text(const flag &f) const;
	// A number row's value, checked when it was taken.
	long number(const flag &f) const;
	const std::vector<std::string> &list(const flag &f) const;
	// The values of the rows that may be given where `where` says.
	setting_values only(unsigned where) const;
	// Each value of the rows that may be given where `where` says replaced
	// by what change makes of it (the row's name and flag_where given).
	void rewrite(unsigned where,
		     const std::function<std::string(const char *name, unsigned row_where,
						     const std::string &value)> &change);
	// Every value, for telling whether two sets of values differ.
	std::string signature() const;

private:
	struct entry {
		const char *name = nullptr;
		unsigned where = 0;
		std::vector<std::string> values;
	};
	std::map<std::string, entry> values_;
};

struct flag {
	const char *name;          /* "--interval" */
	const char *alias;         /* another spelling ("-h"), or NULL */
	const char *value_name;    /* "MS"; NULL for an on_off row */
	const char *default_value; /* taken before the command line; NULL: none */
	flag_kind kind;
	long low, high;   /* a number's range */
	const char *unit; /* a number's unit, for its error message */
	// Checks a value (a number's range already checked) and stores it; the
	// reason it is refused, or "". NULL: stored as it is.
	std::string (*take)(setting_values &values, const flag &f, const std::string &value);
	// --help: the lines after the flag's column, "{default}" standing for
	// the default; gap 0 starts them at column 22 (on the next line when
	// the flag is wider), else after that many blanks.
	const char *help;
	int gap;
	unsigned where; /* flag_where */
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

// Stores a value given for a row: a number checked against its range, a
// list's entry added, then the row's own check. The reason it is refused
// (the row's name in it), or "".
std::string take_value(setting_values &values, const flag &f, const std::string &value);

// A number in the row's range into *number; the reason it is not, or "".
std::string flag_number(const flag &f, const std::string &text, long *number);

// The key of a row in a configuration file: its name without its dashes,
// '-' as '_', a list's with an "s" (http_headers).
std::string file_key_of(const flag &f);

// The row's lines of --help.
std::string flag_help(const flag &f);

} // namespace ds_host
