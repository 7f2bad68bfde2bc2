/* Filter clauses and their binding: the clause and the values must agree. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "plugin/filter_clause.h"
#include "plugin/filter_type.h"
#include "plugin/wifiscan.h"
#include "tests/support/big_endian.h"
#include "tests/support/fixtures.h"
#include "tests/support/query_fixture.h"

namespace {

// Indexed by filter type, 1 to 3: the text for the first entry, then the one repeated for each
// further entry. %d takes the parameter number; type 0 has no clause.
const char *const formats[4][2] = {
	{nullptr, nullptr},
	{"AND (hostname=?%d", " OR hostname=?%d"},
	{"AND (mac_address=?%d", " OR mac_address=?%d"},
	{"AND (signal_str=?%d", " OR signal_str=?%d"},
};

// Owns a clause from prepare_query, which is released with sqlite3_free; a null text is fine for
// both the destructor and str. Do not copy it, or the text is freed twice.
struct owned_clause {
	char *text;
	~owned_clause() { sqlite3_free(text); }
	std::string str() const { return text ? text : "<NULL>"; }
};

class FilterClause : public QueryTest {
protected:
	ds_config config{};
	// The config keeps a list and its entry count apart, so both are set together.
	void set_list(int position, value_list &list)
	{
		config.options[position].value.list = list.attr();
		config.options[position].count = list.count();
	}
	/* Makes list the active filter list of filter type `type`; its clause. */
	owned_clause activate(int type, int position, value_list &list)
	{
		set_list(position, list);
		config.options[WIFI_FILTER].value.integer = type;
		return clause_for(type, position);
	}
	// The -1 stands for no negation option, so the formats carry no %s.
	owned_clause clause_for(int type, int position)
	{
		return {prepare_query(&config.options[position].value, formats[type][0],
				      formats[type][1], -1, &config)};
	}
};

// Numbering starts at ?3, since ?1 and ?2 belong to the statement around the clause (start ID and
// LIMIT). Type 1 with three entries gives AND (hostname=?3 OR hostname=?4 OR hostname=?5).
TEST_F(FilterClause, ClauseTexts)
{
	const char *columns[] = {nullptr, "hostname", "mac_address", "signal_str"};
	const int positions[] = {0, WIFI_FILTER_NAME, WIFI_FILTER_MAC, WIFI_FILTER_SIGNAL};
	for (int type = 1; type <= 3; type++) {
		for (int entries = 1; entries <= 3; entries++) {
			value_list list;
			for (int i = 0; i < entries; i++) {
				if (type == 3)
					list.int16(static_cast<int16_t>(-10 - i));
				else
					list.text("x");
			}
			set_list(positions[type], list);
			std::string c = columns[type];
			std::string expected = "AND (" + c + "=?3";
			for (int i = 1; i < entries; i++)
				expected += " OR " + c + "=?" + std::to_string(3 + i);
			expected += ")";
			EXPECT_EQ(clause_for(type, positions[type]).str(), expected);
		}
	}
}

TEST_F(FilterClause, HostNamesBoundAsTexts)
{
	value_list names;
	names.text("A").text("Bb");
	owned_clause clause = activate(1, WIFI_FILTER_NAME, names);
	EXPECT_EQ(clause.str(), "AND (hostname=?3 OR hostname=?4)");
	sqlite3_stmt *stmt =
		prepare("SELECT id FROM t WHERE id >= ?1 " + clause.str() + " LIMIT ?2");
	sqlite3_bind_int(stmt, 1, 0);
	sqlite3_bind_int(stmt, 2, 10);
	bind_filters(&config, stmt);
	EXPECT_EQ(expanded(stmt),
		  "SELECT id FROM t WHERE id >= 0 AND (hostname='A' OR hostname='Bb') LIMIT 10");
	EXPECT_EQ(ids(stmt), (std::vector<int>{1, 4}));
	EXPECT_TRUE(host().log.empty());
}

// As a 16-bit pattern -70 is 0xFFBA. Bound without sign extension it would read 65466, and the
// expanded statement would show that.
TEST_F(FilterClause, SignalSignExtended)
{
	value_list signals;
	signals.int16(-70);
	owned_clause clause = activate(3, WIFI_FILTER_SIGNAL, signals);
	EXPECT_EQ(clause.str(), "AND (signal_str=?3)");
	sqlite3_stmt *stmt = prepare("SELECT id FROM t WHERE 1 " + clause.str());
	bind_filters(&config, stmt);
	EXPECT_EQ(expanded(stmt), "SELECT id FROM t WHERE 1 AND (signal_str=-70)");
	EXPECT_EQ(ids(stmt), (std::vector<int>{1, 3}));
}

// Values go to ?3, ?4, ?5 and ?6 in list order, each bound by the type of its own entry.
// filters_to_query is called directly, so no active filter type is needed.
TEST_F(FilterClause, EveryEntryTypeBinds)
{
	value_list list;
	list.int64(123456).int32(-50).int16(7).text("C");
	sqlite3_stmt *stmt = prepare("SELECT id FROM t WHERE signal_str=?3 OR signal_str=?4 OR "
				     "signal_str=?5 OR hostname=?6");
	ds_option_value value{};
	value.list = list.attr();
	filters_to_query(&value, stmt);
	EXPECT_EQ(ids(stmt), (std::vector<int>{2, 3, 4, 5}));
	EXPECT_TRUE(host().log.empty());
}

// The real entry is logged and ?4 stays NULL, but the number is spent: "C" still lands on ?5,
// where the clause expects it. hostname=NULL is never true, so that entry matches no row.
TEST_F(FilterClause, WrongTypeUsesUpItsNumber)
{
	value_list list;
	list.text("A").real(1.5).text("C");
	owned_clause clause = activate(1, WIFI_FILTER_NAME, list);
	EXPECT_EQ(clause.str(), "AND (hostname=?3 OR hostname=?4 OR hostname=?5)");
	sqlite3_stmt *stmt = prepare("SELECT id FROM t WHERE 1 " + clause.str());
	bind_filters(&config, stmt);
	EXPECT_EQ(expanded(stmt),
		  "SELECT id FROM t WHERE 1 AND (hostname='A' OR hostname=NULL OR hostname='C')");
	ASSERT_EQ(host().texts(), std::vector<std::string>{"Wrong filter type\n"});
	EXPECT_EQ(host().log[0].level, 4);
	EXPECT_EQ(ids(stmt), (std::vector<int>{1, 3}));
}

// The name list is filled in each case, so a wrong fallback to it would show up in ?3.
TEST_F(FilterClause, ActiveListChoice)
{
	value_list names, macs;
	names.text("A");
	macs.text("02:00:00:00:00:02").text("02:00:00:00:00:03");
	struct {
		const char *name;
		int type;
		bool with_macs;
		bool active; /* the MAC list is bound; otherwise nothing is */
	} cases[] = {
		{"type 0", 0, true, false},
		{"type 4", 4, true, false},
		{"type -1", -1, true, false},
		{"type 2 with an empty MAC list", 2, false, false},
		{"type 2 names the MAC list, not the names", 2, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		host().clear();
		// Without the reset the MAC list of an earlier case would remain in the empty-list case.
		config = ds_config{};
		set_list(WIFI_FILTER_NAME, names);
		if (c.with_macs)
			set_list(WIFI_FILTER_MAC, macs);
		config.options[WIFI_FILTER].value.integer = c.type;
		const ds_option *active = active_filter_list(&config);
		EXPECT_EQ(active, c.active ? &config.options[WIFI_FILTER_MAC] : nullptr);
		// Unbound parameters expand to NULL, so the text shows just what bind_filters bound.
		sqlite3_stmt *stmt = prepare("SELECT ?3, ?4");
		bind_filters(&config, stmt);
		EXPECT_EQ(expanded(stmt),
			  c.active ? "SELECT '02:00:00:00:00:02', '02:00:00:00:00:03'"
				   : "SELECT NULL, NULL");
		sqlite3_finalize(stmt);
		EXPECT_TRUE(host().log.empty());
	}
}

// Only ?1 and ?2 exist here, so binding the two MAC addresses to ?3 and ?4 fails with one message
// each. The statement stays usable and runs unfiltered.
TEST_F(FilterClause, StatementWithoutFilterParameters)
{
	value_list macs;
	macs.text("02:00:00:00:00:02").text("02:00:00:00:00:03");
	set_list(WIFI_FILTER_MAC, macs);
	config.options[WIFI_FILTER].value.integer = 2;
	sqlite3_stmt *stmt = prepare("SELECT id FROM t WHERE id >= ?1 ORDER BY id ASC LIMIT ?2");
	bind_filters(&config, stmt);
	EXPECT_EQ(host().texts(), (std::vector<std::string>{"Error preparing statement\n",
							    "Error preparing statement\n"}));
	sqlite3_bind_int(stmt, 1, 4);
	sqlite3_bind_int(stmt, 2, 5);
	EXPECT_EQ(ids(stmt), (std::vector<int>{4, 5}));
}

// The index names the option whose boolean fills %s: NOT when set, an empty text when not, which
// leaves the extra space in "AND ( hostname=?3".
TEST_F(FilterClause, NegationIndex)
{
	value_list names;
	names.text("A").text("B");
	config.options[WIFI_FILTER_NAME].value.list = names.attr();
	for (bool negate : {true, false}) {
		config.options[WIFI_OBJECT].value.boolean = negate ? 1 : 0;
		owned_clause clause = {prepare_query(&config.options[WIFI_FILTER_NAME].value,
						     "AND (%s hostname=?%d", " OR %s hostname=?%d",
						     WIFI_OBJECT, &config)};
		EXPECT_EQ(clause.str(), negate ? "AND (NOT hostname=?3 OR NOT hostname=?4)"
					       : "AND ( hostname=?3 OR  hostname=?4)");
	}
	EXPECT_EQ(prepare_query(&config.options[WIFI_FILTER_NAME].value, "%s?%d", "%s?%d", 7,
				&config),
		  nullptr);
}

// A null list and an empty one both give null rather than "AND ()", which would not be valid SQL.
// The binder must also pass over an empty list without binding or logging.
TEST_F(FilterClause, NoEntriesNoClause)
{
	ds_option_value value{};
	EXPECT_EQ(prepare_query(&value, "AND (x=?%d", " OR x=?%d", -1, &config), nullptr);
	value_list empty;
	value.list = empty.attr();
	EXPECT_EQ(prepare_query(&value, "AND (x=?%d", " OR x=?%d", -1, &config), nullptr);
	sqlite3_stmt *stmt = prepare("SELECT ?3");
	filters_to_query(&value, stmt);
	sqlite3_finalize(stmt);
	EXPECT_TRUE(host().log.empty());
}

/* A list attribute in a heap block of exactly its size, so that the sanitizer
 * build turns any read past the payload into a failure. */
struct raw_list {
	uint8_t *block;
	explicit raw_list(const bytes &payload)
	{
		block = static_cast<uint8_t *>(malloc(4 + payload.size()));
		// The length in the header includes its own 4 bytes: a 12-byte payload gives 16.
		put_be32(block, static_cast<uint32_t>(4 + payload.size()));
		// data() of an empty vector may be null, which memcpy must not be given.
		if (!payload.empty())
			std::memcpy(block + 4, payload.data(), payload.size());
	}
	~raw_list() { free(block); }
	blob_attr *attr() { return reinterpret_cast<blob_attr *>(block); }
};

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// Clause and binding walk the list separately, so they must stop at the same entry; otherwise
// numbers and values drift apart. An entry takes up its length (the low 24 bits of its first word)
// rounded up to a multiple of 4: 10 becomes 12 for "A".
TEST_F(FilterClause, DamagedListsStopClauseAndBindingTogether)
{
	const bytes a = from_hex("8300000a0000000041000000"); /* "A", 12 bytes */
	const bytes b = from_hex("8300000b0000000042620000"); /* "Bb" */
	struct {
		const char *name;
		bytes payload;
		size_t entries; /* entries the walk must visit */
	} cases[] = {
		{"intact", concat(a, b), 2},
		{"last entry cut short", concat(concat(a, b), from_hex("8300000a000000")), 2},
		/* a raw length of 1 to 3 still pads to 4: visited, but it holds no value */
		{"length below 4", concat(concat(a, from_hex("83000002")), b), 3},
		{"length 0", concat(a, concat(from_hex("00000000"), b)), 1},
		{"runs past the payload", concat(a, from_hex("830000ff00000000")), 1},
		{"three stray bytes", concat(a, from_hex("830000")), 1},
		{"name header past the entry", concat(a, concat(from_hex("86000006ffff0000"), b)),
		 3},
		{"text without its NUL", concat(a, from_hex("8300000a0000000041424344")), 2},
		{"int16 without its value", concat(from_hex("8600000800000000"), a), 2},
		{"empty payload", bytes{}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		host().clear();
		raw_list list(c.payload);
		ds_option_value value{};
		value.list = list.attr();
		owned_clause clause = {prepare_query(&value, "AND (hostname=?%d",
						     " OR hostname=?%d", -1, &config)};
		if (c.entries == 0) {
			EXPECT_EQ(clause.text, nullptr);
			continue;
		}
		ASSERT_NE(clause.text, nullptr);
		EXPECT_EQ(count_of(clause.str(), "?"), c.entries);
		sqlite3_stmt *stmt = prepare("SELECT id FROM t WHERE 1 " + clause.str());
		// SQLite returns the highest parameter number, not how many are used: two entries use ?3
		// and ?4 and give 4, hence the 2 added.
		EXPECT_EQ(sqlite3_bind_parameter_count(stmt), static_cast<int>(2 + c.entries));
		filters_to_query(&value, stmt);
		/* every visited entry is bound or logged, none beyond the clause */
		std::string text = expanded(stmt);
		// A parameter left unbound expands to NULL, and each needs exactly one message at level 4.
		size_t unbound = count_of(text, "=NULL");
		EXPECT_EQ(host().texts_at(4).size(), unbound) << text;
		// A message about preparing the statement here would mean a bind beyond the clause.
		for (const std::string &message : host().texts())
			EXPECT_EQ(message, "Wrong filter type\n");
		sqlite3_finalize(stmt);
	}
}

} // namespace
