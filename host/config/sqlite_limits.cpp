#include <sqlite3.h>

#include <algorithm>
#include <climits>

#include "host/config/config_parts.h"

namespace ds_host {

/* A filter list's clause holds one comparison per entry, ORed, and SQLite refuses an expression tree deeper than its
 * limit (two levels go to the clause's own AND and parentheses). */
int max_list_entries()
{
	sqlite3 *db = nullptr;
	int depth = 1000, variables = 32766;
	if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
		depth = sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, -1);
		variables = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
	}
	sqlite3_close(db);
	if (depth <= 0) /* 0: no limit */
		depth = INT_MAX;
	return std::min(depth - 2, variables - 2);
}

} // namespace ds_host
