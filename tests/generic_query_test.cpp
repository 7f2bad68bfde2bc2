/* The generic clause, binding, query and counting functions. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "query/generic_query.h"
#include "tests/support/fixtures.h"
#include "tests/support/query_fixture.h"

namespace {

// Checks the helpers that build and run a filtered SELECT: one writes a LIKE clause with numbered
// parameters, one binds the entries of a list to those numbers, one puts the clause into a query
// format and one runs a count. The statement tests prepare SQL through the fixture, call a helper,
// then compare the expanded SQL, the ids found and the host's log. Clause texts belong to SQLite's
// allocator, so take_sqlite copies and frees them, turning null into "<NULL>" for the table to
// match.
std::string take_sqlite(char *text)
{
	std::string out = text ? text : "<NULL>";
	sqlite3_free(text);
	return out;
}

TEST(GenericQuery, ClauseTexts)
{
	// op 0 joins with OR and 1 with AND; the larger values tried give null, as does a count of 0.
	// A nonzero negate, 7 as well as 1, gives NOT LIKE. Numbers run up from first: count 2 and
	// first 10 give ?10 and ?11.
	struct {
		uint32_t count, op;
		int negate;
		uint32_t first;
		const char *clause;
	} cases[] = {
		{1, 0, 0, 3, "( hostname LIKE ?3)"},
		{1, 1, 0, 3, "( hostname LIKE ?3)"},
		{2, 0, 0, 3, "( hostname LIKE ?3 OR hostname LIKE ?4)"},
		{3, 1, 0, 3, "( hostname LIKE ?3 AND hostname LIKE ?4 AND hostname LIKE ?5)"},
		{2, 1, 1, 3, "( hostname NOT LIKE ?3 AND hostname NOT LIKE ?4)"},
		{2, 0, 7, 10, "( hostname NOT LIKE ?10 OR hostname NOT LIKE ?11)"},
		{0, 0, 0, 3, "<NULL>"},
		{2, 2, 0, 3, "<NULL>"},
		{2, 0xffffffffu, 0, 3, "<NULL>"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(take_sqlite(ds_prepare_query_ext(c.count, c.op, c.negate, "hostname",
							   c.first)),
			  c.clause)
			<< c.count << " " << c.op << " " << c.negate;
}

class GenericBinding : public QueryTest {};

TEST_F(GenericBinding, OnlyEntriesOfTheRequestedType)
{
	value_list list;
	list.text("A").int32(5).text("Bb");
	sqlite3_stmt *stmt =
		prepare("SELECT id FROM t WHERE hostname=?3 OR hostname=?4 OR hostname=?5");
	// The int32 is skipped without using a number, so "Bb" lands on ?4, not ?5. The unbound ?5
	// reads as NULL, and hostname=NULL matches no row.
	ds_bind_query_ext(list.attr(), stmt, 3, BLOBMSG_TYPE_STRING);
	EXPECT_EQ(expanded(stmt),
		  "SELECT id FROM t WHERE hostname='A' OR hostname='Bb' OR hostname=NULL");
	EXPECT_EQ(ids(stmt), (std::vector<int>{1, 4}));
	EXPECT_TRUE(host().log.empty());
}

TEST_F(GenericBinding, PairsWithTheClause)
{
	value_list list;
	list.int16(-70).text("skipped").int16(7);
	// The count is that of the int16 entries, 2, not the list's 3. Both calls start at 2 because
	// ?1 is the id, so -70 goes to ?2 and 7 to ?3.
	char *clause = ds_prepare_query_ext(2, 0, 0, "signal_str", 2);
	sqlite3_stmt *stmt = prepare(std::string("SELECT id FROM t WHERE id > ?1 AND ") + clause);
	sqlite3_free(clause);
	sqlite3_bind_int(stmt, 1, 0);
	ds_bind_query_ext(list.attr(), stmt, 2, BLOBMSG_TYPE_INT16);
	EXPECT_EQ(ids(stmt), (std::vector<int>{1, 3, 4}));
	EXPECT_TRUE(host().log.empty());
}

TEST_F(GenericBinding, NumbersOfEveryWidth)
{
	value_list list;
	list.int64(123456).int32(-50).int16(-70);
	for (int type : {BLOBMSG_TYPE_INT64, BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_INT16}) {
		sqlite3_stmt *stmt = prepare("SELECT id FROM t WHERE signal_str=?1");
		// Each pass takes from the same list only the entry of its width: 123456, then -50, then
		// -70.
		ds_bind_query_ext(list.attr(), stmt, 1, type);
		std::vector<int> expected = type == BLOBMSG_TYPE_INT64   ? std::vector<int>{5}
					    : type == BLOBMSG_TYPE_INT32 ? std::vector<int>{2}
									 : std::vector<int>{1, 3};
		EXPECT_EQ(ids(stmt), expected) << type;
	}
	EXPECT_TRUE(host().log.empty());
}

TEST_F(GenericBinding, UnbindableTypeUsesUpNumbers)
{
	value_list list;
	list.boolean(true).boolean(false);
	sqlite3_stmt *stmt = prepare("SELECT ?1, ?2, ?3");
	ds_bind_query_ext(list.attr(), stmt, 1, BLOBMSG_TYPE_BOOL);
	// One message per boolean: the first failure does not end the walk over the list.
	EXPECT_EQ(host().texts(),
		  (std::vector<std::string>{"Wrong filter type\n", "Wrong filter type\n"}));
	EXPECT_EQ(expanded(stmt), "SELECT NULL, NULL, NULL");
	sqlite3_finalize(stmt);
}

TEST_F(GenericBinding, NullListAndMissingParameters)
{
	sqlite3_stmt *stmt = prepare("SELECT ?1");
	ds_bind_query_ext(nullptr, stmt, 1, BLOBMSG_TYPE_STRING);
	EXPECT_TRUE(host().log.empty());
	value_list list;
	list.text("A").text("B");
	// "A" fits ?1; "B" would need ?2, which the statement lacks, so one error is logged and the
	// first value stays bound.
	ds_bind_query_ext(list.attr(), stmt, 1, BLOBMSG_TYPE_STRING);
	EXPECT_EQ(host().texts(), std::vector<std::string>{"Error preparing statement\n"});
	EXPECT_EQ(expanded(stmt), "SELECT 'A'");
	sqlite3_finalize(stmt);
}

TEST(GenericQuery, BuildQuery)
{
	// Null, not an empty text, means no filter: null leaves both last %s empty, while an empty
	// text still brings in "AND ".
	struct {
		const char *clause;
		const char *query;
	} cases[] = {
		{nullptr, "SELECT * FROM scans WHERE id > ?1 "},
		{"( hostname LIKE ?3)",
		 "SELECT * FROM scans WHERE id > ?1 AND ( hostname LIKE ?3)"},
		{"", "SELECT * FROM scans WHERE id > ?1 AND "},
	};
	for (const auto &c : cases) {
		char *query =
			ds_build_query("scans", "SELECT * FROM %s WHERE id > ?1 %s%s", c.clause);
		ASSERT_NE(query, nullptr);
		EXPECT_STREQ(query, c.query);
		// Unlike the clause, this text is released with free, not sqlite3_free.
		free(query);
	}
}

class CountRows : public QueryTest {};

TEST_F(CountRows, CountsAndResets)
{
	sqlite3_stmt *stmt = prepare("SELECT 42 WHERE ?1 > 0");
	// The second call can bind ?1 again only because the first reset the statement; SQLite refuses
	// a bind on one that is still stepped.
	EXPECT_EQ(ds_count_rows(stmt, 1), 42);
	EXPECT_EQ(ds_count_rows(stmt, 0), 0) << "no row";
	sqlite3_finalize(stmt);

	/* the filter value bound before stays bound across counts */
	stmt = prepare("SELECT count(*) FROM t WHERE id > ?1 AND signal_str = ?2");
	sqlite3_bind_int(stmt, 2, -70);
	// Ids 1 and 3 have -70: two lie above 0, one above 1, none above 3.
	EXPECT_EQ(ds_count_rows(stmt, 0), 2);
	EXPECT_EQ(ds_count_rows(stmt, 1), 1);
	EXPECT_EQ(ds_count_rows(stmt, 3), 0);
	sqlite3_finalize(stmt);
	EXPECT_TRUE(host().log.empty());
}

TEST_F(CountRows, UnbindableParameter)
{
	sqlite3_stmt *stmt = prepare("SELECT count(*) FROM t");
	// There is no ?1 to bind, and -1 keeps that failure apart from a true count of 0.
	EXPECT_EQ(ds_count_rows(stmt, 1), -1);
	ASSERT_EQ(host().texts(), std::vector<std::string>{"Error preparing statement\n"});
	EXPECT_EQ(host().log[0].level, 4);
	EXPECT_FALSE(sqlite3_stmt_busy(stmt)) << "not stepped";
	sqlite3_finalize(stmt);
}

} // namespace
