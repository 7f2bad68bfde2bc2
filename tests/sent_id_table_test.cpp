/* The sent-ID table, on databases made in the test. */
#include <gtest/gtest.h>

#include <string>

#include "progress/sent_id_table.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_host.h"

namespace {

// Runs the three sent-ID calls against a real SQLite file in a fresh directory for each test.
// SetUp opens the database and clears the shared test host's log, so a test sees only the messages
// it caused. The tests check return codes, values read back, row counts from rows() and logged
// texts. TearDown looks for a leftover prepared statement before closing, while the connection can
// still be asked.
class SentIdTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		path = dir.file("progress.db");
		ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
		host().clear();
	}
	void TearDown() override
	{
		EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr) << "statement left prepared";
		sqlite3_close(db);
	}
	// The condition is pasted into the query, and the default "1" counts every row. A failed
	// prepare, such as on a missing table, gives -1, which no real count can equal.
	int rows(const std::string &where = "1")
	{
		sqlite3_stmt *stmt = nullptr;
		std::string sql = "SELECT count(*) FROM sent_id_table WHERE " + where;
		if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
			return -1;
		sqlite3_step(stmt);
		int n = sqlite3_column_int(stmt, 0);
		sqlite3_finalize(stmt);
		return n;
	}
	temp_dir dir;
	std::string path;
	sqlite3 *db = nullptr;
};

TEST_F(SentIdTable, InitCreatesTableAndRowOnce)
{
	ASSERT_EQ(ds_init_sent_id_table(db, "wifiscan"), 0);
	// Starting at 99 proves that the 0 below was written by the read.
	int64_t last = 99;
	ASSERT_EQ(ds_get_sent_id_table(db, "wifiscan", &last), 0);
	EXPECT_EQ(last, 0);
	ASSERT_EQ(ds_update_sent_id_table(db, "wifiscan", 17), 0);
	// The stored 17 would show a second init that reset the value, and the row count one that
	// added a row.
	ASSERT_EQ(ds_init_sent_id_table(db, "wifiscan"), 0);
	EXPECT_EQ(rows(), 1);
	ASSERT_EQ(ds_get_sent_id_table(db, "wifiscan", &last), 0);
	EXPECT_EQ(last, 17) << "a repeated init keeps the stored value";
	EXPECT_TRUE(host().log.empty());
}

TEST_F(SentIdTable, SendersAreIndependentAndVerbatim)
{
	// "a" and "A" differ only in case, and the quoted texts would break or change a statement that
	// had them pasted in.
	const char *senders[] = {"a", "A", "x'); DROP TABLE sent_id_table; --", "\"quoted\" OR 1=1",
				 "sender with blanks"};
	const int64_t values[] = {1, 0x123456789abcll, -5, INT64_MIN, INT64_MAX};
	for (const char *s : senders)
		ASSERT_EQ(ds_init_sent_id_table(db, s), 0) << s;
	// All updates come before the first read, so one that touched another sender's row would show
	// up below.
	for (size_t i = 0; i < 5; i++)
		ASSERT_EQ(ds_update_sent_id_table(db, senders[i], values[i]), 0);
	EXPECT_EQ(rows(), 5);
	for (size_t i = 0; i < 5; i++) {
		int64_t last = 0;
		ASSERT_EQ(ds_get_sent_id_table(db, senders[i], &last), 0) << senders[i];
		EXPECT_EQ(last, values[i]) << senders[i];
	}
	EXPECT_TRUE(host().log.empty());
}

TEST_F(SentIdTable, SenderWithoutRow)
{
	ASSERT_EQ(ds_init_sent_id_table(db, "one"), 0);
	// An update that matches no row still succeeds, and the count below shows that it adds none.
	EXPECT_EQ(ds_update_sent_id_table(db, "two", 5), 0);
	EXPECT_EQ(rows(), 1);
	// The 42 must survive, because a failed read leaves the caller's variable alone.
	int64_t last = 42;
	EXPECT_EQ(ds_get_sent_id_table(db, "two", &last), 1);
	EXPECT_EQ(last, 42);
	EXPECT_EQ(host().texts(), std::vector<std::string>{
					  "Getting last sent id failed: no more rows available\n"});
}

TEST_F(SentIdTable, NoTable)
{
	int64_t last = 42;
	EXPECT_EQ(ds_update_sent_id_table(db, "one", 5), 1);
	EXPECT_EQ(ds_get_sent_id_table(db, "one", &last), 1);
	EXPECT_EQ(last, 42);
	ASSERT_EQ(host().log.size(), 2u);
	EXPECT_EQ(host().log[0].level, 4);
	EXPECT_NE(host().log[0].text.find("update"), std::string::npos);
	EXPECT_NE(host().log[0].text.find("no such table: sent_id_table"), std::string::npos);
	EXPECT_NE(host().log[1].text.find("read"), std::string::npos);
	EXPECT_NE(host().log[1].text.find("no such table: sent_id_table"), std::string::npos);
}

TEST_F(SentIdTable, ReadOnlyConnection)
{
	ASSERT_EQ(ds_init_sent_id_table(db, "one"), 0);
	ASSERT_EQ(ds_update_sent_id_table(db, "one", 9), 0);
	std::string uri = "file:" + path + "?mode=ro";
	sqlite3 *ro = nullptr;
	ASSERT_EQ(
		sqlite3_open_v2(uri.c_str(), &ro, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
		SQLITE_OK);
	// Drops anything logged so far, so the texts compared below come from the read-only calls
	// alone.
	host().clear();
	// The table already exists, so init gets as far as the insert before it fails.
	EXPECT_EQ(ds_init_sent_id_table(ro, "two"), 1);
	EXPECT_EQ(ds_update_sent_id_table(ro, "one", 10), 1);
	int64_t last = 0;
	EXPECT_EQ(ds_get_sent_id_table(ro, "one", &last), 0);
	EXPECT_EQ(last, 9);
	EXPECT_EQ(host().texts(),
		  (std::vector<std::string>{
			  "Inserting last sent id failed: attempt to write a readonly database\n",
			  "Updating last sent id failed: attempt to write a readonly database\n"}));
	// TearDown checks only db, so this second connection needs its own check.
	EXPECT_EQ(sqlite3_next_stmt(ro, nullptr), nullptr);
	sqlite3_close(ro);

	/* the table missing on a read-only connection: the CREATE fails */
	std::string empty = dir.file("empty.db");
	// A read-only open cannot create a file, so one with an unrelated table is made first.
	run_sql(empty, "CREATE TABLE other(x);");
	uri = "file:" + empty + "?mode=ro";
	ASSERT_EQ(
		sqlite3_open_v2(uri.c_str(), &ro, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
		SQLITE_OK);
	host().clear();
	EXPECT_EQ(ds_init_sent_id_table(ro, "one"), 1);
	EXPECT_EQ(
		host().texts(),
		std::vector<std::string>{"Failed to create sent_id_table table in the database\n"});
	sqlite3_close(ro);
}

} // namespace
