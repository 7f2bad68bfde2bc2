/* A small in-memory table to show which values a statement really bound. */
#ifndef QUERY_FIXTURE_H
#define QUERY_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tests/support/test_host.h"

/* Gives each test a fresh in-memory SQLite table and an emptied test host. A test calls prepare,
   binds its values, may read the SQL back with expanded, and ends with ids, which steps the
   statement and finalizes it. A filter on signal_str = -70 yields ids 1 and 3, while row 5 holds
   NULL in both text columns. */
class QueryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
		ASSERT_EQ(sqlite3_exec(db,
				       "CREATE TABLE t(id INTEGER PRIMARY KEY, hostname TEXT, "
				       "mac_address TEXT, signal_str INTEGER);"
				       "INSERT INTO t VALUES(1, 'A', '02:00:00:00:00:01', -70);"
				       "INSERT INTO t VALUES(2, 'B', '02:00:00:00:00:02', -50);"
				       "INSERT INTO t VALUES(3, 'C', '02:00:00:00:00:03', -70);"
				       "INSERT INTO t VALUES(4, 'Bb', '02:00:00:00:00:04', 7);"
				       "INSERT INTO t VALUES(5, NULL, NULL, 123456);",
				       nullptr, nullptr, nullptr),
			  SQLITE_OK);
		host().clear();
	}
	/* sqlite3_close refuses with SQLITE_BUSY while a statement is open, so finalize each one
	   before the test ends. */
	void TearDown() override { sqlite3_close(db); }

	sqlite3_stmt *prepare(const std::string &sql)
	{
		sqlite3_stmt *stmt = nullptr;
		EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
			<< sql << ": " << sqlite3_errmsg(db);
		return stmt;
	}

	/* The ids the statement yields; finalizes it. */
	static std::vector<int> ids(sqlite3_stmt *stmt)
	{
		std::vector<int> out;
		while (sqlite3_step(stmt) == SQLITE_ROW)
			out.push_back(sqlite3_column_int(stmt, 0));
		sqlite3_finalize(stmt);
		return out;
	}

	static std::string expanded(sqlite3_stmt *stmt)
	{
		/* The text comes from SQLite's allocator, hence sqlite3_free; the statement stays open. */
		char *text = sqlite3_expanded_sql(stmt);
		std::string out = text ? text : "";
		sqlite3_free(text);
		return out;
	}

	sqlite3 *db = nullptr;
};

#endif
