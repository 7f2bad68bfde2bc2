/*
 * The filter types of option wifi_filter, one row each. The choice table
 * that the host shows, the clause that the statements carry and the list
 * that is bound all read this table: a new filter type is a row here and
 * its list option's row in the configuration block.
 */
#ifndef FILTER_TYPE_H
#define FILTER_TYPE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/ds_host.h"
#include "plugin/wifiscan.h"

struct filter_type {
	int32_t value;            /* the value of option wifi_filter */
	const char *name;         /* the choice's word in a configuration */
	const char *label;        /* the choice's text in a user interface */
	int list_option;          /* position of the list compared; -1 for none */
	const char *column;       /* the column of wifi_scanner_data compared */
	const char *first_format; /* clause piece for the first entry, with its parameter */
	const char *later_format; /* the piece for every later entry */
};

inline constexpr filter_type filter_types[] = {
	{0, "all", "All", -1, nullptr, nullptr, nullptr},
	{1, "name", "Name", WIFI_FILTER_NAME, "hostname", "AND (hostname=?%d", " OR hostname=?%d"},
	{2, "mac", "MAC address", WIFI_FILTER_MAC, "mac_address", "AND (mac_address=?%d",
	 " OR mac_address=?%d"},
	{3, "signal", "Signal strength", WIFI_FILTER_SIGNAL, "signal_str", "AND (signal_str=?%d",
	 " OR signal_str=?%d"},
};

inline constexpr size_t filter_type_count = sizeof(filter_types) / sizeof(filter_types[0]);

/* The rest of text after part, or NULL when text does not start with it. */
constexpr const char *after(const char *text, const char *part)
{
	for (; *part; part++, text++)
		if (*text != *part)
			return nullptr;
	return text;
}

/* Whether text is prefix, then column, then suffix. */
constexpr bool spelled(const char *text, const char *prefix, const char *column, const char *suffix)
{
	const char *rest = after(text, prefix);
	rest = rest ? after(rest, column) : nullptr;
	rest = rest ? after(rest, suffix) : nullptr;
	return rest && *rest == '\0';
}

/* Each clause format compares the row's column it names. */
constexpr bool formats_name_their_column()
{
	for (const filter_type &type : filter_types)
		if (type.list_option >= 0 &&
		    (!spelled(type.first_format, "AND (", type.column, "=?%d") ||
		     !spelled(type.later_format, " OR ", type.column, "=?%d")))
			return false;
	return true;
}
static_assert(formats_name_their_column(), "a filter type's formats and column differ");

/* The row of a filter type value; NULL for a value that names none. */
constexpr const filter_type *find_filter_type(int32_t value)
{
	for (const filter_type &type : filter_types)
		if (type.value == value)
			return &type;
	return nullptr;
}

/* The list option that the instance's filter type names, when it has
 * entries; else NULL. */
inline const ds_option *active_filter_list(const ds_config *config)
{
	const filter_type *type = find_filter_type(config->options[WIFI_FILTER].value.integer);
	if (!type || type->list_option < 0)
		return nullptr;
	const ds_option *list = &config->options[type->list_option];
	return list->count != 0 ? list : nullptr;
}

using prepare_query_function = char *(*)(const ds_option_value *value, const char *first_format,
					 const char *later_format, int negation_index,
					 const ds_config *config);

/* The instance's filter clause, a text for sqlite3_free, or NULL for none.
 * prepare is prepare_query: the plug-in's own, or as a host finds it in the
 * loaded object, so that a host's statements carry the plug-in's clause. */
inline char *filter_clause_text(const ds_config *config, prepare_query_function prepare)
{
	const ds_option *list = active_filter_list(config);
	if (!list)
		return nullptr;
	const filter_type *type = find_filter_type(config->options[WIFI_FILTER].value.integer);
	return prepare(&list->value, type->first_format, type->later_format, -1, config);
}

#endif
