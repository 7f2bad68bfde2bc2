// Arbitrary text as metadata.fingerprint through ds_get_db_id. Invariant:
// the result is 0 or the value of the leading hexadecimal digits, computed
// here independently from the rules of the database ID.
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "progress/db_identity.h"
#include "tests/support/test_host.h"

namespace {

uint64_t expected_id(const char *text)
{
	if (strlen(text) < 36)
		return 0;
	uint64_t value = 0;
	for (int i = 0; i < 8 && text[i] != '-'; i++) {
		char c = text[i];
		int digit = c >= '0' && c <= '9'   ? c - '0'
			    : c >= 'a' && c <= 'f' ? c - 'a' + 10
			    : c >= 'A' && c <= 'F' ? c - 'A' + 10
						   : -1;
		if (digit < 0)
			return 0;
		value = value * 16 + static_cast<uint64_t>(digit);
	}
	return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static sqlite3 *db = nullptr;
	if (!db) {
		db = ds_open_db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
		sqlite3_exec(db, "CREATE TABLE metadata(fingerprint TEXT)", nullptr, nullptr,
			     nullptr);
	}
	sqlite3_exec(db, "DELETE FROM metadata", nullptr, nullptr, nullptr);
	sqlite3_stmt *insert = nullptr;
	sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES(?1)", -1, &insert, nullptr);
	sqlite3_bind_text(insert, 1, reinterpret_cast<const char *>(data), static_cast<int>(size),
			  SQLITE_STATIC);
	sqlite3_step(insert);
	sqlite3_finalize(insert);

	host().clear();
	uint64_t id = ds_get_db_id(db);
	// what SQLite hands back for the column: the text up to its first NUL
	char *text = static_cast<char *>(calloc(size + 1, 1));
	memcpy(text, data, size);
	uint64_t expected = expected_id(text);
	free(text);
	if (id != expected) {
		fprintf(stderr, "database ID %llu, expected %llu\n", (unsigned long long)id,
			(unsigned long long)expected);
		abort();
	}
	if ((id == 0) == host().log.empty())
		abort(); /* a failure is logged, a success is not */
	if (sqlite3_next_stmt(db, nullptr))
		abort();
	return 0;
}
