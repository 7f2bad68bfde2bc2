/*
 * Filter clauses of the wifiscan plug-in and the binding of their values.
 * Entry k of the active filter list is carried by parameter ?(3 + k), in the
 * clause and in the binding alike; ?1 and ?2 belong to the statements.
 */
#ifndef FILTER_CLAUSE_H
#define FILTER_CLAUSE_H

#include <sqlite3.h>

#include "platform/ds_export.h"
#include "platform/ds_host.h"

constexpr int first_filter_parameter = 3;

extern "C" {

/*
 * prepare_query: one piece per entry of the list in *value, the first from
 * first_format, the others from later_format, then ")". With negation_index
 * below 0 each format takes the parameter number; else the text "NOT" or ""
 * (by the boolean option at that position of config) and the number.
 * Returns a text for sqlite3_free, or NULL when memory ran out, the list
 * has no entries, or negation_index is outside the block.
 */
DS_EXPORT char *prepare_query(const ds_option_value *value, const char *first_format,
			      const char *later_format, int negation_index,
			      const ds_config *config);

/*
 * filters_to_query: binds every entry of the list in *value to its filter
 * parameter, by the entry's own type. Failures are logged; the parameter
 * then stays NULL and the next entry keeps its number.
 */
DS_EXPORT void filters_to_query(const ds_option_value *value, sqlite3_stmt *stmt);
}

/* Binds the active filter list, if any, to stmt. */
void bind_filters(const ds_config *config, sqlite3_stmt *stmt);

/* Whether every entry of the active filter list has a value of its type:
 * else each statement's binding logs "Wrong filter type" for it. */
bool filter_values_bindable(const ds_config *config);

#endif
