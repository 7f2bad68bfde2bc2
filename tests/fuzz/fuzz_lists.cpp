// Arbitrary bytes as the payload of a configured value list, through the
// clause builders and the binders of both families. Invariant: the clause
// carries one parameter per entry the walk visits, and the binder binds
// each of those parameters or logs why not, never one beyond the clause.
#include <sqlite3.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "plugin/filter_clause.h"
#include "query/generic_query.h"
#include "tests/support/big_endian.h"
#include "tests/support/test_host.h"

namespace {

[[noreturn]] void violated(const char *what)
{
	fprintf(stderr, "invariant violated: %s\n", what);
	abort();
}

// The walk as the libubox documentation states it, written independently.
unsigned reference_walk(const uint8_t *payload, size_t size, int only_type, bool typed)
{
	unsigned visited = 0;
	size_t rem = size;
	const uint8_t *pos = payload;
	while (rem >= 4) {
		uint32_t word = (uint32_t)pos[0] << 24 | (uint32_t)pos[1] << 16 |
				(uint32_t)pos[2] << 8 | pos[3];
		size_t raw = word & 0xffffff;
		size_t padded = (raw + 3) & ~(size_t)3;
		if (padded < 4 || padded > rem)
			break;
		if (!typed || (int)((word >> 24) & 0x7f) == only_type)
			visited++;
		rem -= padded;
		pos += padded;
	}
	return visited;
}

// Steps "SELECT ((?3 IS NULL) + ...)" and returns the parameters left unbound.
int unbound_parameters(sqlite3_stmt *stmt)
{
	if (sqlite3_step(stmt) != SQLITE_ROW)
		violated("the counting statement did not run");
	return sqlite3_column_int(stmt, 0);
}

size_t failures_logged()
{
	size_t n = 0;
	for (const log_entry &e : host().log) {
		if (e.text == "Wrong filter type\n" || e.text == "Error preparing statement\n")
			n++;
		if (e.text == "Error preparing statement\n")
			violated("a bind beyond the clause's parameters");
	}
	return n;
}

sqlite3 *database()
{
	static sqlite3 *db = nullptr;
	if (!db)
		sqlite3_open(":memory:", &db);
	return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 2048) /* at most 512 entries: SQLite's expression depth is 1000 */
		return 0;
	// a list attribute in a block of exactly its size: a read past it is caught
	uint8_t *block = static_cast<uint8_t *>(malloc(4 + size));
	put_be32(block, static_cast<uint32_t>(4 + size));
	if (size)
		memcpy(block + 4, data, size);
	ds_option_value value{};
	value.list = reinterpret_cast<blob_attr *>(block);
	ds_config config{};
	sqlite3 *db = database();

	unsigned entries = reference_walk(data, size, 0, false);
	char *clause =
		prepare_query(&value, "SELECT ((?%d IS NULL)", " + (?%d IS NULL)", -1, &config);
	if ((clause == nullptr) != (entries == 0))
		violated("a clause for no entries, or none for some");
	if (clause) {
		sqlite3_stmt *stmt = nullptr;
		if (sqlite3_prepare_v2(db, clause, -1, &stmt, nullptr) != SQLITE_OK)
			violated("the clause is not valid SQL");
		if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(2 + entries))
			violated("clause parameters differ from the entries walked");
		host().clear();
		filters_to_query(&value, stmt);
		if (static_cast<size_t>(unbound_parameters(stmt)) != failures_logged())
			violated("an entry neither bound nor logged");
		sqlite3_finalize(stmt);
	}
	sqlite3_free(clause);

	// the generic pair, for each bindable type
	for (int type : {3, 4, 5, 6}) {
		unsigned typed = reference_walk(data, size, type, true);
		char *generic = ds_prepare_query_ext(typed, 0, 0, "x", 1);
		if ((generic == nullptr) != (typed == 0))
			violated("generic clause for no entries, or none for some");
		if (!generic)
			continue;
		std::string sql =
			"SELECT count(*) FROM (SELECT NULL AS x) WHERE NOT " + std::string(generic);
		sqlite3_free(generic);
		sqlite3_stmt *stmt = nullptr;
		if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
			violated("the generic clause is not valid SQL");
		if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(typed))
			violated("generic parameters differ from the typed entries");
		host().clear();
		ds_bind_query_ext(value.list, stmt, 1, type);
		failures_logged();
		sqlite3_finalize(stmt);
	}
	free(block);
	return 0;
}
