/* Filter clauses from configured value lists, and their binding. */
#include "plugin/filter_clause.h"

#include "plugin/filter_type.h"
#include "query/entry_bind.h"
#include "util/owned.h"

// The parameter numbers become part of the text, in list order. With the name filter's formats,
// two entries give AND (hostname=?3 OR hostname=?4), the closing bracket coming from the append
// after the walk.
extern "C" char *prepare_query(const ds_option_value *value, const char *first_format,
			       const char *later_format, int negation_index,
			       const ds_config *config)
{
	// Only the upper bound is rejected: a negative index is valid and means that the formats take
	// no negation word.
	if (negation_index >= DS_CONFIG_OPTIONS)
		return nullptr;
	const char *negation = "";
	if (negation_index >= 0 && config->options[negation_index].value.boolean)
		negation = "NOT";
	sqlite3_str *clause = sqlite3_str_new(nullptr);
	int parameter = first_filter_parameter;
	unsigned int entries = walk_entries(value->list, [&](const blob_attr *) {
		const char *format =
			parameter == first_filter_parameter ? first_format : later_format;
		if (negation_index < 0)
			sqlite3_str_appendf(clause, format, parameter);
		else
			sqlite3_str_appendf(clause, format, negation, parameter);
		parameter++;
	});
	sqlite3_str_append(clause, ")", 1);
	// An empty list has still built a lone bracket by now; the owner frees it when NULL is
	// returned instead.
	owned_sqlite_string text(sqlite3_str_finish(clause));
	return entries ? text.release() : nullptr;
}

extern "C" void filters_to_query(const ds_option_value *value, sqlite3_stmt *stmt)
{
	int parameter = first_filter_parameter;
	walk_entries(value->list, [&](const blob_attr *entry) {
		bind_entry_logged(stmt, parameter, entry, static_cast<int>(blob_id(entry)));
		parameter++;
	});
}

void bind_filters(const ds_config *config, sqlite3_stmt *stmt)
{
	if (const ds_option *list = active_filter_list(config))
		filters_to_query(&list->value, stmt);
}

// One entry that cannot be bound settles the result as false, and later entries are then no longer
// tested. Without an active list the result is true.
bool filter_values_bindable(const ds_config *config)
{
	bool bindable = true;
	if (const ds_option *list = active_filter_list(config))
		walk_entries(list->value.list, [&](const blob_attr *entry) {
			bindable =
				bindable && entry_bindable(entry, static_cast<int>(blob_id(entry)));
		});
	return bindable;
}
