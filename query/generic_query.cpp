/* Generic clause, binding, query and counting functions. */
#include "query/generic_query.h"

#include <stdio.h>

#include "platform/norv_logger.h"
#include "query/entry_bind.h"
#include "util/format_text.h"
#include "util/owned.h"

namespace {

// Builds a LIKE clause with numbered parameters, binds list entries to those numbers, sets the
// clause into a query and runs a counting statement. Clause and binding must be given the same
// first number, and count must equal the entries of the bound type. A statement passed to
// ds_count_rows needs ?1 for its value, so its clause starts at ?2 or later.
const char *const operators[] = {"OR", "AND"};

} // namespace

extern "C" char *ds_prepare_query_ext(uint32_t count, uint32_t op, int negate, const char *column,
				      uint32_t first)
{
	const char *negation = negate ? " NOT" : "";
	if (op >= sizeof(operators) / sizeof(operators[0]) || count == 0)
		return nullptr;
	sqlite3_str *clause = sqlite3_str_new(nullptr);
	if (!clause)
		return nullptr;
	sqlite3_str_append(clause, "(", 1);
	for (uint32_t i = 0; i < count; i++) {
		// With count 2, op 0, column mac and first 2 the result is "( mac LIKE ?2 OR mac LIKE
		// ?3)".
		sqlite3_str_appendf(clause, " %s%s LIKE ?%u", column, negation, first + i);
		if (i + 1 < count)
			sqlite3_str_appendf(clause, " %s", operators[op]);
	}
	sqlite3_str_append(clause, ")", 1);
	// Finish returns NULL if an append ran out of memory, so the appends need no checks.
	return sqlite3_str_finish(clause);
}

extern "C" void ds_bind_query_ext(const blob_attr *list, sqlite3_stmt *stmt, int first, int type)
{
	int parameter = first;
	walk_entries(list, [&](const blob_attr *entry) {
		if (static_cast<int>(blob_id(entry)) != type)
			return;
		bind_entry_logged(stmt, parameter, entry, type);
		// Advances even after a failed binding, so later entries keep their numbers.
		parameter++;
	});
}

extern "C" char *ds_build_query(const char *value, const char *format, const char *clause)
{
	return format_text(format, value, clause ? "AND " : "", clause ? clause : "");
}

extern "C" int32_t ds_count_rows(sqlite3_stmt *stmt, int32_t value)
{
	if (sqlite3_bind_int(stmt, 1, value) != SQLITE_OK) {
		_log(NORV_LOG_ERROR, "Error preparing statement\n");
		return -1;
	}
	int32_t count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
	// Must follow the column read; it ends the read and lets ?1 be bound again.
	sqlite3_reset(stmt);
	return count;
}
