/* Opening a scan database and deriving its database ID. */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "progress/db_identity.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_host.h"

namespace {

// Runs ds_open_db and ds_get_db_id on real SQLite files and checks the results together with the
// messages the test host records. Each test has a temporary directory and starts with an empty
// log; where setup comes first, the log is cleared again so that only the call under test can fill
// it. Failures are also checked for leftovers, by counting open descriptors or asking SQLite for
// statements still prepared.
class DatabaseTest : public ::testing::Test {
protected:
	void SetUp() override { host().clear(); }
	temp_dir dir;
};

TEST_F(DatabaseTest, ReadOnlyOpenOfAnExistingFile)
{
	std::string path = dir.file("scan.db");
	run_sql(path, "CREATE TABLE t(x);");
	host().clear();
	sqlite3 *db = ds_open_db(path.c_str(), SQLITE_OPEN_READONLY);
	ASSERT_NE(db, nullptr);
	EXPECT_TRUE(host().log.empty());
	EXPECT_EQ(sqlite3_db_readonly(db, nullptr), 1);
	sqlite3_close(db);
}

TEST_F(DatabaseTest, RefusesConnectionsThatCameOutReadOnly)
{
	std::string path = dir.file("scan.db");
	run_sql(path, "CREATE TABLE t(x);");
	// With mode=ro SQLite opens the file read-only even when the flags ask for writing, so the
	// open itself succeeds and the refusal has to come from ds_open_db.
	std::string uri = "file:" + path + "?mode=ro";
	/* a read-only file refuses the connection whatever flags ask for */
	for (int flags :
	     {SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI}) {
		// Plain SQLITE_OPEN_READONLY is accepted in the test above; with SQLITE_OPEN_URI added to
		// it the connection is refused too.
		host().clear();
		int before = open_fd_count();
		sqlite3 *db = ds_open_db(uri.c_str(), flags);
		EXPECT_EQ(db, nullptr) << flags;
		// Stops here unless there is exactly one message, which makes log[0] below valid.
		ASSERT_EQ(host().texts(),
			  std::vector<std::string>{"Database '" + uri + "' is read-only\n"});
		EXPECT_EQ(host().log[0].level, 4);
		EXPECT_EQ(open_fd_count(), before) << "connection left open";
	}
	/* writable flags on a writable file are accepted */
	sqlite3 *db = ds_open_db(path.c_str(), SQLITE_OPEN_READWRITE);
	ASSERT_NE(db, nullptr);
	sqlite3_close(db);
}

TEST_F(DatabaseTest, MissingFile)
{
	std::string path = dir.file("absent.db");
	int before = open_fd_count();
	EXPECT_EQ(ds_open_db(path.c_str(), SQLITE_OPEN_READONLY), nullptr);
	ASSERT_EQ(host().texts(),
		  std::vector<std::string>{"Failed to open database '" + path + "'\n"});
	EXPECT_EQ(host().log[0].level, 4);
	// Without SQLITE_OPEN_CREATE a failed open must not leave an empty database behind.
	EXPECT_FALSE(file_exists(path));
	EXPECT_EQ(open_fd_count(), before);
}

TEST_F(DatabaseTest, BusyTimeoutInForce)
{
	std::string path = dir.file("scan.db");
	run_sql(path, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
	sqlite3 *writer = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
	// An exclusive transaction in the default rollback-journal mode keeps other connections from
	// reading.
	ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(2);", nullptr,
			       nullptr, nullptr),
		  SQLITE_OK);
	// SQLite doesn't read the file when opening it, so this succeeds in spite of the lock.
	sqlite3 *db = ds_open_db(path.c_str(), SQLITE_OPEN_READONLY);
	ASSERT_NE(db, nullptr);
	sqlite3_stmt *stmt = nullptr;
	auto start = std::chrono::steady_clock::now();
	// Preparing needs the schema and so the read lock; the wait and SQLITE_BUSY can already come
	// here, and then there is no statement to step.
	int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt);
	auto waited = std::chrono::steady_clock::now() - start;
	sqlite3_finalize(stmt);
	EXPECT_EQ(rc, SQLITE_BUSY);
	/* it waited for the lock instead of failing at once */
	EXPECT_GE(waited, std::chrono::milliseconds(500));
	sqlite3_close(db);
	// The lock is held until the reader has given up, so a success can't come from an early
	// release.
	sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
	sqlite3_close(writer);
}

// An id of 0 goes with a message in every failing case here; a valid fingerprint gives its first
// group as a number and logs nothing.
struct id_case {
	const char *name;
	std::optional<std::string> fingerprint; /* nullopt: an SQL NULL */
	uint64_t id;
	const char *message; /* nullptr: nothing logged */
};

/* A fingerprint of `length` bytes that starts with prefix. */
std::string sized(const std::string &prefix, size_t length = 36)
{
	// resize pads with 'a' or cuts. 'a' is a hex digit itself, so the prefixes end their first
	// group before the padding starts.
	std::string text = prefix;
	text.resize(length, 'a');
	return text;
}

TEST_F(DatabaseTest, DatabaseIdFromFingerprint)
{
	// Only the first group counts: "000001ff" is 511 and "12-" is 0x12, whatever follows. 36 bytes
	// is the least length taken, so 35 fail before the digits are looked at. A first group of zero
	// is refused like a malformed one.
	const id_case cases[] = {
		{"canonical", "000001ff-1111-2222-3333-444444444444", 511, nullptr},
		{"upper case, junk after the first group", "000001FF-zzzz-zzzz-zzzz-zzzzzzzzzzzz",
		 511, nullptr},
		{"eight digits without a dash", sized("0123abcdX"), 0x0123abcd, nullptr},
		{"short first group", sized("12-"), 0x12, nullptr},
		{"all f", sized("ffffffff-"), 0xffffffffu, nullptr},
		{"longer than 36", sized("000001ff-", 80), 511, nullptr},
		{"35 bytes", sized("000001ff-", 35), 0, "Invalid database ID\n"},
		{"empty", "", 0, "Invalid database ID\n"},
		{"leading dash", sized("-"), 0, "Invalid UUID\n"},
		{"zero first group", sized("00000000-"), 0, "Invalid UUID\n"},
		{"g in first group", sized("0000g1ff-"), 0, "Invalid UUID\n"},
		{"blank in first group", sized("0000 1ff-"), 0, "Invalid UUID\n"},
		{"byte above 0x7f",
		 sized("0000\xc3\xa9"
		       "f-"),
		 0, "Invalid UUID\n"},
		{"NULL", std::nullopt, 0, "Failed to retrieve database ID\n"},
	};
	for (const id_case &c : cases) {
		SCOPED_TRACE(c.name);
		// The case's index in the array gives each case its own file, which needs c to be a
		// reference into cases.
		std::string path =
			dir.file(std::string("id-") + std::to_string(&c - cases) + ".db");
		sqlite3 *setup = nullptr;
		ASSERT_EQ(sqlite3_open(path.c_str(), &setup), SQLITE_OK);
		sqlite3_exec(setup, "CREATE TABLE metadata(fingerprint TEXT)", nullptr, nullptr,
			     nullptr);
		sqlite3_stmt *insert = nullptr;
		sqlite3_prepare_v2(setup, "INSERT INTO metadata VALUES(?1)", -1, &insert, nullptr);
		// A parameter left unbound is inserted as NULL.
		if (c.fingerprint)
			sqlite3_bind_text(insert, 1, c.fingerprint->c_str(), -1, SQLITE_TRANSIENT);
		EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
		sqlite3_finalize(insert);
		sqlite3_close(setup);

		sqlite3 *db = ds_open_db(path.c_str(), SQLITE_OPEN_READONLY);
		ASSERT_NE(db, nullptr);
		host().clear();
		EXPECT_EQ(ds_get_db_id(db), c.id);
		std::vector<std::string> expected;
		if (c.message)
			expected.push_back(c.message);
		EXPECT_EQ(host().texts(), expected);
		for (const log_entry &e : host().log)
			EXPECT_EQ(e.level, 4);
		// Asks for the connection's first statement; null means that all were finalized, without
		// which sqlite3_close would refuse to close.
		EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr) << "statement left prepared";
		sqlite3_close(db);
	}
}

// A missing table, a missing row or an unreadable file gives 0 silently, whereas a row whose
// fingerprint is NULL is logged in the test above.
TEST_F(DatabaseTest, NoDatabaseIdWithoutMetadata)
{
	struct {
		const char *name;
		const char *sql; /* nullptr: not a database at all */
	} cases[] = {
		{"no metadata table", "CREATE TABLE wifi_scanner_data(id INTEGER PRIMARY KEY);"},
		{"empty metadata table", "CREATE TABLE metadata(fingerprint TEXT);"},
		{"not a database", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = dir.file(std::string(c.name) + ".db");
		if (c.sql)
			run_sql(path, c.sql);
		else
			write_file(path, bytes(4096, 'x'));
		sqlite3 *db = ds_open_db(path.c_str(), SQLITE_OPEN_READONLY);
		// Even 4096 bytes of 'x' open without an error, since SQLite finds out only at the first
		// read; ds_get_db_id has to cope with it.
		ASSERT_NE(db, nullptr);
		host().clear();
		EXPECT_EQ(ds_get_db_id(db), 0u);
		EXPECT_TRUE(host().log.empty());
		EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
		sqlite3_close(db);
	}
}

} // namespace
