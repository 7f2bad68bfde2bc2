// ds-host's settings as rows of tables: the command line, the configuration
// file and --help are read and written from them. The host's own rows are in
// config/command_line.cpp; each output's rows are in its own file, beside
// the output. A row says what its value is, where it may be given and the
// field of setting_values (setting_values.h) its value is kept in, parsed
// when it is taken.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ds_host {

struct flag;
struct setting_values; /* host/settings/setting_values.h */

// What a row's value is: the type of its field.
enum class flag_kind {
	on_off, /* given or not: no value; a bool */
	text,   /* a std::string */
	number, /* in the row's range; a long */
	list,   /* each time given adds an entry; a std::vector */
	choice, /* one of the row's words; an enum or an int, the word's place */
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
	identity_text = 64,     /* any text */
	identity_header = 128,  /* 'Name: value', no line break */
	identity_field = 256,   /* a row's field: any text, and {batch_key} */
	reload_line = 512,      /* the command line of ds-host reload */
	several_targets = 1024, /* it applies to a list of targets only (failover) */
	identity_topic = 2048,  /* an MQTT topic: a value adds no level, no wildcard */
	identity_url = 4096,    /* an HTTP URL: percent-encoded */
	start_over_line = 8192, /* the command line of ds-host start-over */
	checking_only = 16384,  /* a run's that only checks: status and resend refuse it */
	one_run_only = 32768,   /* a run's own instance or drain: resend refuses it */
};

// How a row reaches its field in a setting_values, made by field<...>()
// (setting_values.h) from the field's members, its kind from their type.
// A row with no field of its own (--help, a file whose values go to another
// row's field) has only its kind.
struct field_binding {
	flag_kind kind;
	// Stores a value, a number checked against the row's range, a choice
	// against its words: the reason it is refused (the row's name in it),
	// or "". NULL: no field.
	std::string (*store)(setting_values &values, const flag &f, const std::string &value);
	// The value as texts: one, a list's entries, none when the row has no
	// value (a switch not given, an empty text or list).
	std::vector<std::string> (*texts)(const setting_values &values, const flag &f);
	// A list emptied, other values left.
	void (*clear)(setting_values &values);
	// The field of a text row, or of a list of texts; NULL for another.
	std::string *(*text_field)(setting_values &values);
	std::vector<std::string> *(*list_field)(setting_values &values);
	const char *const *words; /* a choice's, NULL after the last */
};

// The binding of a row without a field.
constexpr field_binding no_field(flag_kind kind)
{
	return {kind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

struct flag {
	const char *name;          /* "--interval" */
	const char *alias;         /* another spelling ("-h"), or NULL */
	const char *value_name;    /* "MS"; NULL for an on_off row */
	const char *default_value; /* taken before the command line; NULL: none */
	field_binding field;       /* its field, and so its kind */
	long low, high;            /* a number's range */
	const char *unit;          /* a number's unit, for its error message */
	// Checks a value and stores it (field.store): the reason it is
	// refused, or "". NULL: field.store alone.
	std::string (*take)(setting_values &values, const flag &f, const std::string &value);
	// --help: the lines after the flag's column, "{default}" standing for
	// the default; gap 0 starts them at column 22 (on the next line when
	// the flag is wider), else after that many blanks.
	const char *help;
	int gap;
	unsigned where; /* flag_where */
	flag_kind kind() const { return field.kind; }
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

// Stores a value given for a row: the row's own check, then its field's
// (a number's range, a choice's words), a list's entry added. The reason it
// is refused (the row's name in it), or "".
std::string take_value(setting_values &values, const flag &f, const std::string &value);

// A row's value as texts (field_binding::texts); none for a row without a field.
std::vector<std::string> value_texts(const setting_values &values, const flag &f);

// A number in the row's range into *number; the reason it is not, or "".
std::string flag_number(const flag &f, const std::string &text, long *number);

// The place of a choice's word among the row's words into *place; the
// reason it is none of them ("--log expects stderr or syslog, got 'x'"), or "".
std::string flag_choice(const flag &f, const std::string &word, int *place);

// The key of a row in a configuration file: its name without its dashes,
// '-' as '_', a list's with an "s" (http_headers).
std::string file_key_of(const flag &f);

// The row's lines of --help.
std::string flag_help(const flag &f);

} // namespace ds_host
