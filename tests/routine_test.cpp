/* The collection routine end to end: the real object, a scan database made
 * in the test, batches decoded field by field. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/plugin_host.h"
#include "util/owned.h"

namespace {

// Runs the collection routine of the loaded plug-in on SQLite databases built in a temporary
// directory, and decodes the batches that the host receives. A run returns 2 when more rows wait
// than wifi_segments allows, 0 when a batch was handed over and no more than that waited, and 1
// when nothing was handed over. Rows are handed over from the ID after last_id, and pending_id
// takes the last one; only status 0 confirms it, in memory and in the cache file. The cache file
// ties the confirmed ID to a database ID taken from the fingerprint's first group, so another
// database starts over from 0.
const char fingerprint_a[] = "000001ff-1111-2222-3333-444444444444"; /* database ID 511 */
// Its first group gives database ID 0xabcd, so a cache file written for the other fingerprint no
// longer matches.
const char fingerprint_b[] = "0000abcd-1111-2222-3333-444444444444";

// Holds a temporary directory, the path of the scan database and the names of the instances made,
// so that their cache files can be removed. Tests may point db_path elsewhere, but must do so
// before make(), which copies the path into the instance's configuration.
class Routine : public ::testing::Test {
protected:
	void SetUp() override
	{
		cache_dir();
		// The date fields are compared as text with a fixed offset of +0000, so the zone must not
		// depend on the machine. tzset makes the C library take up the new value.
		setenv("TZ", "UTC", 1);
		tzset();
		host().clear();
		db_path = dir.file("wifi_scan_db");
	}
	void TearDown() override
	{
		// One test can make several instances, each with its own cache file outside the temporary
		// directory.
		for (const std::string &n : instance_names)
			unlink(cache_path_of(n).c_str());
	}
	/* An instance on the test's database, not yet initialised. */
	std::unique_ptr<plugin_instance> make(const std::string &n, int segments = 512)
	{
		// Noted before anything can fail, so the cache file is removed even when the test stops
		// early.
		instance_names.push_back(n);
		// The label differs from the name on purpose: failures are logged under the label, while
		// the cache path is built from the name.
		auto instance = std::make_unique<plugin_instance>(n, "label-" + n);
		instance->set_db(db_path);
		instance->set_segments(segments);
		return instance;
	}
	/* The same, initialised. */
	std::unique_ptr<plugin_instance> started(const std::string &n, int segments = 512)
	{
		auto instance = make(n, segments);
		// The helper returns a pointer, which rules out ASSERT; a failed init is recorded and the
		// instance is returned anyway.
		EXPECT_EQ(instance->init(), 0);
		return instance;
	}
	/* The test's database with rows first to last (add_scan_rows). */
	void scan_db(int first, int last)
	{
		make_scan_db(db_path, fingerprint_a);
		add_scan_rows(db_path, first, last);
	}
	// Writes the cache file as an earlier life of the instance would have left it. Call it before
	// the first routine, which reads the stored ID during its start-up.
	void store_cache(const std::string &n, uint64_t db_id, uint64_t last_id)
	{
		write_file(cache_path_of(n), concat(be64(db_id), be64(last_id)));
	}
	// Asks SQLite for the first statement still open on the connection. One left over would keep
	// sqlite3_close from closing it. An instance without a connection passes, since it has nothing
	// to ask.
	static void expect_no_statement(plugin_instance &instance)
	{
		if (instance.state().db) {
			EXPECT_EQ(sqlite3_next_stmt(instance.state().db, nullptr), nullptr);
		}
	}

	temp_dir dir;
	std::string db_path;
	std::vector<std::string> instance_names;
};

std::vector<int64_t> range(int64_t first, int64_t last)
{
	// Both ends are included, and a first value above the last gives an empty list.
	std::vector<int64_t> out;
	for (int64_t i = first; i <= last; i++)
		out.push_back(i);
	return out;
}

TEST_F(Routine, BatchesResumeAfterStatus)
{
	scan_db(1, 15);
	std::string n = unique_name("resume");
	store_cache(n, 511, 10);
	auto instance = started(n, 3);

	// Rows 11 to 15 wait and three fit. Five is more than three, so the result is 2 and the batch
	// ends at row 13.
	EXPECT_EQ(instance->routine(), 2);
	EXPECT_EQ(last_batch_row_ids(), range(11, 13));
	EXPECT_EQ(instance->state().pending_id, 13);
	// Handing over does not confirm: last_id stays at 10 until a status 0 arrives.
	EXPECT_EQ(instance->state().last_id, 10);
	expect_no_statement(*instance);
	ASSERT_EQ(host().debug_calls.size(), 1u);
	EXPECT_EQ(host().debug_calls[0].function, "routine");
	EXPECT_GT(host().debug_calls[0].line, 0);
	ASSERT_EQ(host().batch_instances.size(), 1u);
	EXPECT_EQ(host().batch_instances[0], &instance->record());
	for (const log_entry &e : host().log)
		EXPECT_FALSE(e.counted) << "no reset call after a result of 2";

	/* not delivered: the same rows again */
	instance->status(5);
	// last_id is still 10, so the query starts at row 11 again.
	EXPECT_EQ(instance->routine(), 2);
	EXPECT_EQ(last_batch_row_ids(), range(11, 13));

	instance->status(0);
	EXPECT_EQ(read_file(cache_path_of(n)), concat(be64(511), be64(13)));
	host().clear();
	// Two rows are left and three would fit, so the result is 0.
	EXPECT_EQ(instance->routine(), 0);
	EXPECT_EQ(last_batch_row_ids(), range(14, 15));
	EXPECT_EQ(instance->state().pending_id, 15);
	// A result of 0 ends with the reset form of the counted log call: flag 0, level -1 and a bare
	// line break, on the record's own counter.
	ASSERT_EQ(host().log.size(), 1u);
	EXPECT_TRUE(host().log[0].counted);
	EXPECT_EQ(host().log[0].flag, 0);
	EXPECT_EQ(host().log[0].level, -1);
	EXPECT_EQ(host().log[0].text, "\n");
	EXPECT_EQ(host().log[0].counter, &instance->record().log_count);
	expect_no_statement(*instance);
}

TEST_F(Routine, TableRootCarriesOneRow)
{
	scan_db(1, 15);
	std::string n = unique_name("table");
	store_cache(n, 511, 10);
	auto instance = make(n, 3);
	instance->set_object(true);
	ASSERT_EQ(instance->init(), 0);
	// Rows 12 to 15 remain after this one, so the result is 2.
	EXPECT_EQ(instance->routine(), 2);
	ASSERT_EQ(host().batches.size(), 1u);
	field root = decode_batch(host().batches[0]);
	EXPECT_EQ(root.type, BLOBMSG_TYPE_TABLE);
	// With a table as root the row's six fields are direct children, where an array root would
	// hold one table per row.
	EXPECT_EQ(root.children.size(), 6u);
	EXPECT_EQ(last_batch_row_ids(), std::vector<int64_t>{11});
	// Only the row that was handed over may become pending; 13 would skip rows 12 and 13 at the
	// next status.
	EXPECT_EQ(instance->state().pending_id, 11);
}

TEST_F(Routine, FieldsOfARow)
{
	make_scan_db(db_path, fingerprint_a);
	// 4102444800 is hexadecimal f4865700, the first second of the year 2100, and does not fit a
	// signed 32-bit time. The missing MAC address leaves its field out altogether.
	add_scan_row(db_path, 1, 4102444800, nullptr, "printer.lan", -67);
	// The signal is cut to its low 16 bits: 0x12345 is delivered as 2345.
	add_scan_row(db_path, 2, 0, "aa:bb:cc:dd:ee:ff", nullptr, 0x12345);
	// An empty MAC address is not a missing one: its field is present and holds just the closing
	// zero byte. The time stamp -1 is one second before 1970.
	add_scan_row(db_path, 3, -1, "", "name with \"quotes\" and \xc3\xa9", -100);
	std::string n = unique_name("fields");
	auto instance = started(n);
	EXPECT_EQ(instance->routine(), 0);
	ASSERT_EQ(host().batches.size(), 1u);
	field root = decode_batch(host().batches[0]);
	EXPECT_EQ(root.type, BLOBMSG_TYPE_ARRAY);
	ASSERT_EQ(root.children.size(), 3u);
	struct expected_field {
		const char *name;
		int type;
		std::string hex;
	};
	// The size is one more than the text because a blobmsg string carries its closing zero byte.
	auto text_hex = [](const std::string &text) {
		return to_hex(reinterpret_cast<const uint8_t *>(text.c_str()), text.size() + 1);
	};
	const std::vector<expected_field> rows[] = {
		{{"timestamp", BLOBMSG_TYPE_INT64, "00000000f4865700"},
		 {"date", BLOBMSG_TYPE_STRING, text_hex("01/01/2100 00:00:00")},
		 {"date_iso_8601", BLOBMSG_TYPE_STRING, text_hex("2100-01-01T00:00:00+0000")},
		 {"host", BLOBMSG_TYPE_STRING, text_hex("printer.lan")},
		 {"signal", BLOBMSG_TYPE_INT16, "ffbd"}},
		{{"timestamp", BLOBMSG_TYPE_INT64, "0000000000000000"},
		 {"date", BLOBMSG_TYPE_STRING, text_hex("01/01/1970 00:00:00")},
		 {"date_iso_8601", BLOBMSG_TYPE_STRING, text_hex("1970-01-01T00:00:00+0000")},
		 {"mac", BLOBMSG_TYPE_STRING, text_hex("aa:bb:cc:dd:ee:ff")},
		 {"signal", BLOBMSG_TYPE_INT16, "2345"}},
		{{"timestamp", BLOBMSG_TYPE_INT64, "ffffffffffffffff"},
		 {"date", BLOBMSG_TYPE_STRING, text_hex("31/12/1969 23:59:59")},
		 {"date_iso_8601", BLOBMSG_TYPE_STRING, text_hex("1969-12-31T23:59:59+0000")},
		 {"mac", BLOBMSG_TYPE_STRING, "00"},
		 {"host", BLOBMSG_TYPE_STRING, text_hex("name with \"quotes\" and \xc3\xa9")},
		 {"signal", BLOBMSG_TYPE_INT16, "ff9c"}},
	};
	for (size_t r = 0; r < 3; r++) {
		SCOPED_TRACE("row " + std::to_string(r + 1));
		const field &row = root.children[r];
		ASSERT_EQ(row.children.size(), rows[r].size());
		for (size_t i = 0; i < rows[r].size(); i++) {
			EXPECT_EQ(row.children[i].name, rows[r][i].name);
			EXPECT_EQ(row.children[i].type, rows[r][i].type) << rows[r][i].name;
			EXPECT_EQ(
				to_hex(row.children[i].value.data(), row.children[i].value.size()),
				rows[r][i].hex)
				<< rows[r][i].name;
		}
	}
	// Index 4 is the signal here, since the row has no mac field; in a full row it would be the
	// host. As a signed 16-bit number ffbd is -67.
	EXPECT_EQ(root.children[0].children[4].number(), -67);
}

TEST_F(Routine, NothingNewOrNoRoomHandsNothingOver)
{
	scan_db(1, 5);
	struct {
		const char *name;
		uint64_t last_id;
		int segments;
	} cases[] = {
		{"no row after the last sent ID", 5, 512},
		{"segments 0", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string n = unique_name("none");
		store_cache(n, 511, c.last_id);
		auto instance = make(n, c.segments);
		ASSERT_EQ(instance->init(), 0);
		host().clear();
		EXPECT_EQ(instance->routine(), 1);
		EXPECT_TRUE(host().batches.empty());
		// A result of 1 makes no reset call either, so a running count of failures is not closed
		// by an idle run.
		EXPECT_TRUE(host().log.empty());
		// pending_id equals the last sent ID after an idle run, so a stray status 0 would confirm
		// nothing new.
		EXPECT_EQ(instance->state().pending_id, static_cast<int32_t>(c.last_id));
		expect_no_statement(*instance);
	}
}

/* A blob document cannot pass 16 MiB: a row that does not fit ends the
 * batch before it, whole, and comes first in the next one. */
TEST_F(Routine, BatchThatCannotGrowEndsAtARowBoundary)
{
	make_scan_db(db_path, fingerprint_a);
	// Two such host names take 12 MiB and fit; a third would make 18 MiB and pass the limit.
	std::string big(6 * 1024 * 1024, 'h');
	for (int id = 1; id <= 3; id++)
		add_scan_row(db_path, id, scan_base_time + id, "m", big.c_str(), -1);
	auto instance = started(unique_name("big"));
	// The result compares the three waiting rows with the 512 segments, not with what fitted into
	// the document, so it is 0 although row 3 still waits.
	EXPECT_EQ(instance->routine(), 0);
	EXPECT_EQ(last_batch_row_ids(), range(1, 2));
	field root = decode_batch(host().batches.back());
	for (const field &row : root.children) {
		ASSERT_EQ(row.children.size(), 6u);
		EXPECT_EQ(row.children[4].text(), big);
	}
	instance->status(0);
	EXPECT_EQ(instance->routine(), 0);
	EXPECT_EQ(last_batch_row_ids(), std::vector<int64_t>{3});
}

TEST_F(Routine, ExactlyFullBatchIsDone)
{
	scan_db(1, 5);
	auto instance = started(unique_name("five"), 5);
	// Five rows wait and five fit. Only more rows than segments give 2, so an exactly full batch
	// ends with 0.
	EXPECT_EQ(instance->routine(), 0);
	EXPECT_EQ(last_batch_row_ids(), range(1, 5));
}

TEST_F(Routine, FirstRunCreatesTheCacheFile)
{
	// The IDs start at 3 to show that a new cache file, with last ID 0, does not need row 1 to
	// exist.
	scan_db(3, 4);
	std::string n = unique_name("first");
	auto instance = started(n);
	EXPECT_EQ(instance->routine(), 0);
	// The start-up writes 0 into the new file. The batch is not in it because no status has come
	// yet.
	EXPECT_EQ(read_file(cache_path_of(n)), concat(be64(511), be64(0)));
	EXPECT_EQ(host().texts_at(1), std::vector<std::string>{"Cache file '" + cache_path_of(n) +
							       "' does not exist. Creating.\n"});
	EXPECT_EQ(last_batch_row_ids(), range(3, 4));
}

TEST_F(Routine, StoredLastIdAtTheEdge)
{
	make_scan_db(db_path, fingerprint_a);
	add_scan_row(db_path, 2147483647, scan_base_time + 7, "m", "h", -1);
	// The ID after the stored one must still fit a signed 32-bit number. 2147483646 passes, as its
	// successor is 2147483647; one more is refused, and the two larger values leave -1 in the
	// state.
	struct {
		uint64_t stored;
		int result;
		int32_t ids;
	} cases[] = {
		{2147483647, 1, 2147483647},
		{0x80000000ull, 1, -1},
		{0xffffffffffffffffull, 1, -1},
		{2147483646, 0, 2147483646},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.stored);
		bool accepted = c.stored == 2147483646;
		std::string n = unique_name("edge");
		store_cache(n, 511, c.stored);
		auto instance = make(n);
		ASSERT_EQ(instance->init(), 0);
		host().clear();
		EXPECT_EQ(instance->routine(), c.result);
		if (!accepted) {
			EXPECT_EQ(host().texts(),
				  std::vector<std::string>{"Failed to retrieve last sent id\n"});
			// A refused ID drops the connection, so the next run goes through the start-up again.
			EXPECT_EQ(instance->state().db, nullptr);
			EXPECT_EQ(instance->state().last_id, c.ids);
			EXPECT_EQ(instance->state().pending_id, c.ids);
		} else {
			/* accepted; the row left, 2147483647, is delivered */
			EXPECT_NE(instance->state().db, nullptr);
			// The helper reports time stamps counted from scan_base_time, not row IDs, hence 7 for
			// the row stored at base + 7.
			EXPECT_EQ(last_batch_row_ids(), std::vector<int64_t>{7});
			EXPECT_EQ(instance->state().pending_id, 2147483647);
		}
	}
}

/* Runs the instance until it hands nothing over twice, confirming every
 * batch: the row numbers (time stamps) delivered, in order. */
std::vector<int64_t> drain(plugin_instance &instance)
{
	std::vector<int64_t> delivered;
	int idle = 0;
	// Twenty runs bound the loop, so an instance that delivers the same rows over and over ends
	// here with a failed check and does not hang.
	for (int run = 0; run < 20 && idle < 2; run++) {
		size_t batches = host().batches.size();
		if (instance.routine() == 1) {
			EXPECT_EQ(host().batches.size(), batches) << "result 1 hands nothing over";
			idle++;
			// Nothing was handed over, so no status follows.
			continue;
		}
		std::vector<int64_t> rows = last_batch_row_ids();
		delivered.insert(delivered.end(), rows.begin(), rows.end());
		instance.status(0);
	}
	// Two idle runs are needed: tests that use this helper count on a blocked row being met by
	// both of them.
	EXPECT_EQ(idle, 2) << "the instance never came to a stop";
	return delivered;
}

std::vector<log_entry> failures_logged()
{
	// Returns copies, which stay valid when the host's log is cleared or grows.
	std::vector<log_entry> out;
	for (const log_entry &e : host().log)
		if (e.level == NORV_LOG_ERROR)
			out.push_back(e);
	return out;
}

/* One repeat counter counts every failure: a different failure closes the
 * count of the one before (the reset form) and is logged, never swallowed. */
TEST_F(Routine, ADifferentFailureClosesTheCountOfTheOneBefore)
{
	make_scan_db(db_path, fingerprint_a);
	// The column id is declared without a type, so SQLite keeps 'abc' as text where an INTEGER
	// PRIMARY KEY would refuse it.
	run_sql(db_path, "DROP TABLE wifi_scanner_data;"
			 "CREATE TABLE wifi_scanner_data(id, timestamp INTEGER, mac_address TEXT, "
			 "hostname TEXT, signal_str INTEGER);"
			 "INSERT INTO wifi_scanner_data VALUES('abc', 1, 'm', 'h', -1)");
	auto instance = started(unique_name("twofailures"));
	// Drops the start-up's notice about the new cache file, so that the log holds the runs alone.
	host().clear();
	EXPECT_EQ(instance->routine(), 1);
	EXPECT_EQ(instance->routine(), 1);
	/* the next runs fail otherwise: the SELECT cannot be prepared */
	run_sql(db_path, "ALTER TABLE wifi_scanner_data RENAME TO gone");
	EXPECT_EQ(instance->routine(), 1);
	EXPECT_EQ(instance->routine(), 1);
	std::vector<std::string> calls; /* F: a counted failure, R: the reset form */
	std::string label = "[label-" + std::string(instance->record().name) + "] ";
	for (const log_entry &e : host().log)
		if (e.counted)
			calls.push_back(e.flag ? "F " + e.text.substr(label.size(), 25)
					       : "R " + e.text);
	std::string a = "F Row ID 'abc' is not an in";
	/* the renamed table: the SELECT's first step meets it, and asked again
	 * after the question of more rows, the SELECT cannot be prepared */
	std::string b = "F Error preparing statement";
	// One reset stands between the two kinds of failure. Equal failures in a row have none between
	// them, so the logging library can count them as repeats.
	EXPECT_EQ(calls, (std::vector<std::string>{a, a, "R \n", b, b}));
}

/* Columns are read by position: a table of other columns delivers nothing
 * and says what differs; the name of column 1 and further columns are free. */
TEST_F(Routine, TableOfOtherColumnsDeliversNothing)
{
	struct {
		const char *columns;
		const char *differs; /* NULL: delivered */
	} cases[] = {
		{"id INTEGER PRIMARY KEY, timestamp INTEGER, hostname TEXT, mac_address TEXT, "
		 "signal_str INTEGER",
		 "column 2 is 'hostname', not 'mac_address'"},
		{"id INTEGER PRIMARY KEY, timestamp INTEGER", "2 columns, not at least 5"},
		{"timestamp INTEGER, id INTEGER PRIMARY KEY, mac_address TEXT, hostname TEXT, "
		 "signal_str INTEGER",
		 "column 0 is 'timestamp', not 'id'"},
		{"id INTEGER PRIMARY KEY, seen INTEGER, mac_address TEXT, hostname TEXT, "
		 "signal_str INTEGER, channel INTEGER",
		 nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.columns);
		// A directory for each case; db_path is pointed into it before started() reads it.
		temp_dir own;
		db_path = own.file("scan.db");
		run_sql(db_path, std::string("CREATE TABLE wifi_scanner_data(") + c.columns +
					 ");CREATE TABLE metadata(fingerprint TEXT);"
					 "INSERT INTO metadata VALUES('" +
					 fingerprint_a + "');");
		// Only the ID is given. The other columns are null, and the row must still make a batch
		// when the table's layout is accepted.
		run_sql(db_path, "INSERT INTO wifi_scanner_data(id) VALUES(1)");
		auto instance = started(unique_name("columns"));
		host().clear();
		if (!c.differs) {
			EXPECT_EQ(instance->routine(), 0);
			EXPECT_EQ(host().batches.size(), 1u);
			continue;
		}
		EXPECT_EQ(instance->routine(), 1);
		EXPECT_TRUE(host().batches.empty());
		EXPECT_EQ(instance->state().db, nullptr) << "the start-up repeats at the next run";
		/* after the notice that the cache file is created */
		ASSERT_EQ(failures_logged().size(), 1u);
		EXPECT_NE(failures_logged()[0].text.find("Table wifi_scanner_data in " + db_path +
							 " is not the scanner's: " + c.differs),
			  std::string::npos)
			<< failures_logged()[0].text;
	}
}

/* Row 2147483647 is delivered and confirmed; the next start-up refuses the
 * stored ID, as it refuses every ID whose successor is no row ID. */
TEST_F(Routine, RowIdThirtyOneBitsFullIsDeliveredThenRefused)
{
	make_scan_db(db_path, fingerprint_a);
	add_scan_row(db_path, 1, scan_base_time + 1, "m", "h", -1);
	add_scan_row(db_path, 2147483647, scan_base_time + 2, "m", "h", -1);
	std::string n = unique_name("fullid");
	// With one segment the two rows go out in separate batches, so the largest ID is confirmed by
	// a status of its own.
	auto instance = started(n, 1);
	// These are the rows' time stamps, 1 and 2; the second belongs to ID 2147483647.
	EXPECT_EQ(drain(*instance), (std::vector<int64_t>{1, 2}));
	EXPECT_EQ(instance->state().last_id, 2147483647);
	EXPECT_TRUE(failures_logged().empty());
	// The first instance is gone before the second of the same name starts, which leaves the cache
	// file as the only link between them.
	instance.reset();
	host().clear();
	auto again = make(n);
	ASSERT_EQ(again->init(), 0);
	// The file now holds 2147483647, whose successor no longer fits, so the start-up fails before
	// any row is read.
	EXPECT_EQ(again->routine(), 1);
	EXPECT_EQ(host().texts(), std::vector<std::string>{"Failed to retrieve last sent id\n"});
}

/* The ID cache file confirms only IDs 1..2147483647: a row with another ID
 * (too large, cut to 32 bits it would be another row; text, blob or real)
 * ends the batch before it, the run that meets it first says so, and the
 * rows before it are delivered once, never in a loop. */
TEST_F(Routine, RowIdsThatCannotBeConfirmedStopDelivery)
{
	struct {
		const char *name;
		std::vector<std::string> ids; /* SQL values; row n gets time stamp base + n */
		std::vector<int64_t> delivered;
		const char *message;
	} cases[] = {
		{"2^31",
		 {"1", "2", "3", "2147483648"},
		 {1, 2, 3},
		 "Row ID 2147483648 is outside 1..2147483647"},
		{"2^32 + 3, which 32 bits make 3",
		 {"1", "2", "4294967299"},
		 {1, 2},
		 "Row ID 4294967299 is outside 1..2147483647"},
		{"text", {"1", "2", "'abc'"}, {1, 2}, "Row ID 'abc' is not an integer"},
		{"real", {"1", "2", "3.5"}, {1, 2}, "Row ID '3.5' is not an integer"},
		{"blob",
		 {"1", "2", "x'0102'"},
		 {1, 2},
		 "Row ID is a blob of 2 bytes, not an integer"},
		{"text inserted first: ordered by ID, the integer comes first",
		 {"'x'", "1"},
		 {2},
		 "Row ID 'x' is not an integer"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir own;
		db_path = own.file("scan.db");
		/* the scanner's columns, but id without INTEGER PRIMARY KEY: then the
		 * column takes any value, as a scanner's own table may */
		std::string sql =
			"CREATE TABLE wifi_scanner_data(id, timestamp INTEGER, mac_address TEXT, "
			"hostname TEXT, signal_str INTEGER);"
			"CREATE TABLE metadata(fingerprint TEXT);"
			"INSERT INTO metadata VALUES('" +
			std::string(fingerprint_a) + "');";
		// The time stamp numbers the rows by insertion. In the last case ID 1 is inserted second,
		// so 2 is the number delivered, and the text ID is met after it because SQLite sorts
		// integers before text.
		for (size_t i = 0; i < c.ids.size(); i++)
			sql += "INSERT INTO wifi_scanner_data VALUES(" + c.ids[i] + "," +
			       std::to_string(scan_base_time + static_cast<int64_t>(i) + 1) +
			       ",'m','h',-1);";
		run_sql(db_path, sql);
		// Two rows per batch: in the first case rows 1 and 2 go out together, row 3 alone, and the
		// refused ID then stands first.
		auto instance = started(unique_name("badid"), 2);
		host().clear();
		EXPECT_EQ(drain(*instance), c.delivered);
		/* once per run that meets it; the logging library prints the first */
		std::vector<log_entry> failures = failures_logged();
		// A run that still has good rows to deliver says nothing about the bad one. The two idle
		// runs at the end of drain meet it first and log one failure each.
		ASSERT_EQ(failures.size(), 2u);
		for (const log_entry &e : failures) {
			EXPECT_TRUE(e.counted);
			EXPECT_EQ(e.flag, 1);
			EXPECT_EQ(e.counter, &instance->record().log_count);
			EXPECT_EQ(e.text, failures[0].text);
		}
		// Searching backwards from position 0 can only match at the very start, so this tests for
		// the prefix.
		EXPECT_EQ(failures[0].text.rfind(
				  "[label-" + std::string(instance->record().name) + "] ", 0),
			  0u)
			<< failures[0].text;
		EXPECT_NE(failures[0].text.find(c.message), std::string::npos) << failures[0].text;
	}
}

/* The scanner replaces, removes or re-creates its database while the
 * instance runs: each run notices, and starts over as at its first run. */
TEST_F(Routine, DatabaseChangedUnderARunningInstance)
{
	// In WAL mode SQLite keeps further files beside the database, so noticing a change must work
	// with and without them.
	for (const char *journal : {"DELETE", "WAL"}) {
		SCOPED_TRACE(journal);
		temp_dir own;
		db_path = own.file("scan.db");
		auto make_db = [&](const std::string &path, const char *fingerprint, int rows) {
			make_scan_db(path, fingerprint);
			// The journal mode is set before the rows are added, so they are written in the mode
			// under test.
			run_sql(path, std::string("PRAGMA journal_mode=") + journal + ";");
			add_scan_rows(path, 1, rows);
		};
		make_db(db_path, fingerprint_a, 5);
		std::string n = unique_name("moved");
		auto instance = started(n);
		host().clear();
		EXPECT_EQ(drain(*instance), range(1, 5));

		/* replaced by rename, as the simulator and scanners do */
		std::string next = own.file("next.db");
		make_db(next, fingerprint_b, 4);
		// The rename gives the path to a new file while the instance's connection still has the
		// old one open. Without a check of the path the instance would go on reading the old rows.
		ASSERT_EQ(rename(next.c_str(), db_path.c_str()), 0);
		host().clear();
		// The last ID was 5 and the new database ends at row 4. Rows come only because the changed
		// fingerprint sets the last ID back to 0.
		EXPECT_EQ(drain(*instance), range(1, 4));
		EXPECT_EQ(host().texts_at(1),
			  std::vector<std::string>{
				  "Database file has been modified. Fixing cache file '" +
				  cache_path_of(n) + "'\n"});
		run_sql(db_path, "INSERT INTO wifi_scanner_data VALUES(5, " +
					 std::to_string(scan_base_time + 5) + ", 'm', 'h', -1);");
		host().clear();
		EXPECT_EQ(drain(*instance), std::vector<int64_t>{5}) << "rows appended later";

		/* removed: the open fails on every run until it is back */
		unlink(db_path.c_str());
		// A write-ahead log left behind would lie beside the new database of the same path. In
		// DELETE mode these files do not exist and the calls have no effect.
		unlink((db_path + "-wal").c_str());
		unlink((db_path + "-shm").c_str());
		for (int run = 0; run < 2; run++) {
			host().clear();
			EXPECT_EQ(instance->routine(), 1);
			EXPECT_EQ(host().texts_at(4).back(),
				  "Failed to open database " + db_path + "\n");
			// The old connection is given up as well, although it could still read the removed
			// file.
			EXPECT_EQ(instance->state().db, nullptr);
		}
		make_db(db_path, fingerprint_a, 3);
		host().clear();
		// The cache file held the ID of the second database with last ID 5, so returning to the
		// first fingerprint counts as another change and starts from row 1.
		EXPECT_EQ(drain(*instance), range(1, 3));
		EXPECT_EQ(read_file(cache_path_of(n)), concat(be64(511), be64(3)));
	}
}

/* A damaged file makes a step fail: that is said, not taken for "no rows". */
TEST_F(Routine, DamagedDatabaseIsReported)
{
	make_scan_db(db_path, fingerprint_a);
	add_scan_rows(db_path, 1, 3000);
	{
		/* pages 1 to 4 are the schema, the table's root, sqlite_sequence and
		 * metadata; every other page after them gets an invalid page type */
		bytes file = read_file(db_path);
		const size_t page = 4096;
		// The offsets below rely on pages of 4096 bytes; a file that is no multiple of that would
		// be damaged in the wrong places.
		ASSERT_EQ(file.size() % page, 0u);
		// Starts at page 5 and takes every second page. A table page begins with its type, and
		// 0xff is no valid one, so SQLite reports the file as malformed when it reads that page.
		for (size_t offset = 4 * page; offset < file.size(); offset += 2 * page)
			std::fill(file.begin() + static_cast<long>(offset),
				  file.begin() + static_cast<long>(offset) + 40, 0xff);
		write_file(db_path, file);
	}
	auto instance = started(unique_name("damaged"));
	host().clear();
	EXPECT_EQ(instance->routine(), 1);
	std::vector<log_entry> failures = failures_logged();
	ASSERT_FALSE(failures.empty());
	// Any further failure in the run must carry SQLite's own reason too and go through the repeat
	// counter.
	for (const log_entry &e : failures) {
		EXPECT_TRUE(e.counted) << e.text;
		EXPECT_EQ(e.flag, 1);
		EXPECT_NE(e.text.find("malformed"), std::string::npos) << e.text;
	}
	EXPECT_EQ(failures[0].text,
		  "[label-" + std::string(instance->record().name) +
			  "] Failed to read the count of waiting rows: database disk "
			  "image is malformed\n");
	expect_no_statement(*instance);
}

/* A row larger than any document can hold is kept, never cut or skipped,
 * and the instance says why it stops there. */
TEST_F(Routine, RowTooLargeForAnyDocumentIsReported)
{
	make_scan_db(db_path, fingerprint_a);
	add_scan_row(db_path, 1, scan_base_time + 1, "m", "h", -1);
	// 8500000 zero bytes become 17000000 hexadecimal digits, each turned into an h. SQLite builds
	// the text itself, so it need not be passed in the statement. It alone is larger than the
	// 16777215 bytes that a document can hold.
	run_sql(db_path, "INSERT INTO wifi_scanner_data VALUES(2, " +
				 std::to_string(scan_base_time + 2) +
				 ", 'm', replace(hex(zeroblob(8500000)), '0', 'h'), -1);");
	add_scan_row(db_path, 3, scan_base_time + 3, "m", "h", -1);
	auto instance = started(unique_name("huge"));
	host().clear();
	// Row 3 would fit but is not delivered: passing over row 2 and confirming 3 would lose row 2
	// for good.
	EXPECT_EQ(drain(*instance), std::vector<int64_t>{1});
	std::vector<log_entry> failures = failures_logged();
	ASSERT_EQ(failures.size(), 2u) << "each run that meets it first";
	EXPECT_TRUE(failures[0].counted);
	EXPECT_EQ(failures[0].text,
		  "[label-" + std::string(instance->record().name) +
			  "] Row 2 takes 17000244 bytes, more than a batch document "
			  "holds (16777215): delivery stops before it\n");
	// Delivery halted behind row 1, so a restart would meet row 2 again.
	EXPECT_EQ(instance->state().last_id, 1);
}

/* The run asks whether a row waits beyond one batch instead of counting the
 * backlog: its result must be the one the count's comparison gives. */
TEST_F(Routine, MoreRowsWaitAsTheCountSays)
{
	make_scan_db(db_path, fingerprint_a);
	add_scan_rows(db_path, 1, 40);
	// Removes 8 of the 40 rows. With 32 left, 31 segments must give 2, while 32 and 33 give 0;
	// after ID 35 four rows are left, and after 39 none.
	run_sql(db_path, "DELETE FROM wifi_scanner_data WHERE id % 5 = 0;"); /* gaps */
	struct {
		int segments;
		int filter; /* 0, or 1: host names "host1" and "host3" */
		uint64_t last_id;
		bool object = false; /* one row per batch, whatever wifi_segments says */
	} cases[] = {
		{0, 0, 0},        {1, 0, 0},        {31, 0, 0},       {32, 0, 0},
		{33, 0, 0},       {5, 0, 35},       {4, 0, 35},       {3, 0, 35},
		{512, 0, 0},      {1, 0, 39},       {0, 0, 40},       {2, 1, 0},
		{11, 1, 0},       {12, 1, 0},       {10, 1, 0},       {3, 1, 30},
		{2, 1, 30},       {0, 1, 0},        {1, 0, 0, true},  {32, 0, 0, true},
		{31, 0, 0, true}, {11, 1, 0, true}, {12, 1, 0, true}, {0, 0, 0, true},
	};
	value_list names;
	names.text("host1").text("host3");
	for (const auto &c : cases) {
		SCOPED_TRACE("segments " + std::to_string(c.segments) + ", filter " +
			     std::to_string(c.filter) + ", after " + std::to_string(c.last_id) +
			     (c.object ? ", one row" : ""));
		std::string where = "id > " + std::to_string(c.last_id) +
				    (c.filter ? " AND hostname IN ('host1', 'host3')" : "");
		int waiting = 0;
		{
			// The expected number comes from a connection of its own, apart from the plug-in's
			// statements. The block ends before the instance starts, and the statement is released
			// before the connection because it was declared after it.
			sqlite3 *raw = nullptr;
			ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
			owned_connection db(raw);
			owned_statement count = prepare_statement(
				db.get(),
				("SELECT COUNT(*) FROM wifi_scanner_data WHERE " + where).c_str());
			ASSERT_TRUE(count);
			ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
			waiting = sqlite3_column_int(count.get(), 0);
		}
		std::string n = unique_name("beyond");
		store_cache(n, 511, c.last_id);
		auto instance = make(n, c.segments);
		instance->set_object(c.object);
		if (c.filter) {
			instance->set_filter(1);
			instance->set_list(WIFI_FILTER_NAME, names.attr(), names.count());
		}
		ASSERT_EQ(instance->init(), 0);
		int result = instance->routine();
		// The comparison uses wifi_segments even when a table root limits the batch to one row: 32
		// waiting rows with 32 segments give 0 although 31 of them stay behind.
		int expected = waiting > c.segments ? 2 : 0;
		// Nothing to hand over comes first: 0 segments with rows waiting would otherwise give 2.
		if (waiting == 0 || c.segments == 0)
			expected = 1; /* nothing handed over */
		EXPECT_EQ(result, expected) << waiting << " rows wait";
		expect_no_statement(*instance);
	}
}

/* A filter value of the wrong type is said by each statement's binding, on
 * every run, as when both statements were made each time. */
TEST_F(Routine, FilterValueOfTheWrongTypeIsSaidPerStatement)
{
	make_scan_db(db_path, fingerprint_a);
	add_scan_rows(db_path, 1, 5);
	value_list names;
	names.text("host1").real(1.5); /* no type a statement takes */
	auto instance = make(unique_name("wrongtype"), 2);
	instance->set_filter(1);
	instance->set_list(WIFI_FILTER_NAME, names.attr(), names.count());
	ASSERT_EQ(instance->init(), 0);
	host().clear();
	EXPECT_EQ(instance->routine(), 0);
	// The valid name still selects its row; the wrong value adds no match and does not stop the
	// run.
	EXPECT_EQ(last_batch_row_ids(), std::vector<int64_t>{1});
	EXPECT_EQ(host().texts_at(NORV_LOG_ERROR),
		  (std::vector<std::string>{"Wrong filter type\n", "Wrong filter type\n"}));
}

TEST_F(Routine, StartUpFailuresRepeatEveryRun)
{
	// Each setup is a lambda without captures, so it converts to a plain function pointer. The
	// path is passed in because it is known only once the case's directory exists.
	struct {
		const char *name;
		void (*setup)(const std::string &db);
		std::vector<std::string> messages; /* "%db" is the database path */
	} cases[] = {
		{"no database",
		 [](const std::string &) {},
		 {"Failed to open database '%db'\n", "Failed to open database %db\n"}},
		{"no metadata table",
		 [](const std::string &db) { make_scan_db(db, ""); },
		 {"Failed to get database ID\n"}},
		{"malformed fingerprint",
		 [](const std::string &db) {
			 make_scan_db(db, "00000000-1111-2222-3333-444444444444");
		 },
		 {"Invalid UUID\n", "Failed to get database ID\n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir own;
		db_path = own.file("scan.db");
		c.setup(db_path);
		auto instance = make(unique_name("startup"));
		ASSERT_EQ(instance->init(), 0);
		std::vector<std::string> expected;
		for (std::string m : c.messages) {
			if (m.find("%db") != std::string::npos)
				m.replace(m.find("%db"), 3, db_path);
			expected.push_back(m);
		}
		// The second run must fail with the same messages, since a failed start-up keeps nothing
		// that would let a later run skip it.
		for (int run = 0; run < 2; run++) {
			host().clear();
			// Counted before each run: the failures after a successful open must close the
			// connection again, and a null pointer in the state alone would not show that.
			int fds = open_fd_count();
			EXPECT_EQ(instance->routine(), 1);
			EXPECT_EQ(host().texts(), expected);
			EXPECT_EQ(instance->state().db, nullptr);
			EXPECT_EQ(open_fd_count(), fds) << "connection left open";
		}
		EXPECT_TRUE(host().batches.empty());
	}
}

TEST_F(Routine, CacheFileThatCannotBePrepared)
{
	scan_db(1, 2);
	std::string n = unique_name("badcache");
	// One byte short of the 16 that the two stored numbers take.
	write_file(cache_path_of(n), bytes(15, 0));
	auto instance = started(n);
	EXPECT_EQ(instance->routine(), 1);
	EXPECT_EQ(host().texts().back(), "Failed to initialize cache file\n");
	EXPECT_EQ(instance->state().db, nullptr);
	EXPECT_EQ(read_file(cache_path_of(n)), bytes(15, 0)) << "a short file is not repaired";
}

TEST_F(Routine, NoRedeliveryAcrossRestart)
{
	scan_db(1, 10);
	std::string n = unique_name("restart");
	{
		// The inner block destroys the first instance, so the second one learns about the past
		// from the cache file only.
		auto first = make(n, 4);
		ASSERT_EQ(first->init(), 0);
		EXPECT_EQ(first->routine(), 2);
		first->status(0);
		// Hands over rows 5 to 8. Six rows wait after the confirmed row 4 and four fit, hence 2.
		EXPECT_EQ(first->routine(), 2);
		/* handed over but never confirmed: offered again after the restart */
		EXPECT_EQ(first->deinit(), 0);
	}
	auto second = started(n, 4);
	host().clear();
	EXPECT_EQ(second->routine(), 2);
	// Only row 4 was confirmed, so the restart begins at 5. Beginning at 9 would lose four rows.
	EXPECT_EQ(last_batch_row_ids(), range(5, 8));
}

TEST_F(Routine, ReplacedDatabaseStartsOver)
{
	scan_db(1, 6);
	std::string n = unique_name("replaced");
	auto instance = started(n);
	EXPECT_EQ(instance->routine(), 0);
	instance->status(0);
	// Ends the first life with rows up to 6 confirmed under database ID 511.
	EXPECT_EQ(instance->deinit(), 0);

	unlink(db_path.c_str());
	make_scan_db(db_path, fingerprint_b);
	add_scan_rows(db_path, 1, 3);
	auto after = started(n);
	host().clear();
	EXPECT_EQ(after->routine(), 0);
	EXPECT_EQ(host().texts_at(1),
		  std::vector<std::string>{"Database file has been modified. Fixing cache file '" +
					   cache_path_of(n) + "'\n"});
	// With the stored ID 6 kept, none of these three rows would be selected.
	EXPECT_EQ(last_batch_row_ids(), range(1, 3));
	// The file already names the new database, but its last ID stays 0 because the batch is not
	// confirmed yet.
	EXPECT_EQ(read_file(cache_path_of(n)), concat(be64(0xabcd), be64(0)));
}

TEST_F(Routine, FiltersSelectTheirRows)
{
	make_scan_db(db_path, fingerprint_a);
	add_scan_row(db_path, 1, scan_base_time + 1, "02:00:00:00:00:01", "alpha", -70);
	add_scan_row(db_path, 2, scan_base_time + 2, "02:00:00:00:00:02", "beta", -50);
	add_scan_row(db_path, 3, scan_base_time + 3, "02:00:00:00:00:03", "alpha", -70);
	// Without host name and MAC address this row can be selected only by the signal filter or by
	// no filter.
	add_scan_row(db_path, 4, scan_base_time + 4, nullptr, nullptr, -30);
	add_scan_row(db_path, 5, scan_base_time + 5, "02:00:00:00:00:02", "gamma", -30);
	value_list names, macs, signals;
	names.text("alpha").text("gamma");
	macs.text("02:00:00:00:00:02");
	signals.int16(-70).int16(-30);
	struct {
		// The result belongs to the first run with two segments: three or more matching rows give
		// 2, and the two rows of the MAC filter give 0.
		int type;
		std::vector<int64_t> rows;
		int result;
	} cases[] = {
		{0, range(1, 5), 2},
		{1, {1, 3, 5}, 2},
		{2, {2, 5}, 0},
		{3, {1, 3, 4, 5}, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		// A new name for each case, so that no case starts from the IDs confirmed by the one
		// before.
		auto instance = make(unique_name("filter"), 2);
		instance->set_filter(c.type);
		instance->set_list(WIFI_FILTER_NAME, names.attr(), names.count());
		instance->set_list(WIFI_FILTER_MAC, macs.attr(), macs.count());
		instance->set_list(WIFI_FILTER_SIGNAL, signals.attr(), signals.count());
		ASSERT_EQ(instance->init(), 0);
		std::vector<int64_t> delivered;
		int first_result = -1;
		// The bound stops a filter that keeps selecting confirmed rows; five rows in pairs need at
		// most three batches and one idle run.
		for (int run = 0; run < 10; run++) {
			host().clear();
			int result = instance->routine();
			if (first_result < 0)
				first_result = result;
			if (result == 1)
				break;
			std::vector<int64_t> rows = last_batch_row_ids();
			delivered.insert(delivered.end(), rows.begin(), rows.end());
			instance->status(0);
		}
		EXPECT_EQ(delivered, c.rows);
		EXPECT_EQ(first_result, c.result);
		for (const std::string &m : host().texts_at(4))
			ADD_FAILURE() << m;
	}
}

TEST_F(Routine, SelectThatCannotBePreparedGoesThroughTheRepeatCounter)
{
	make_scan_db(db_path, fingerprint_a);
	run_sql(db_path, "DROP TABLE wifi_scanner_data;");
	auto instance = started(unique_name("noselect"));
	// Two runs show that the failure is passed to the counter each time; suppressing repeats is
	// the logging library's work.
	for (int run = 0; run < 2; run++) {
		host().clear();
		EXPECT_EQ(instance->routine(), 1);
		std::vector<log_entry> failures;
		for (const log_entry &e : host().log)
			if (e.level == 4)
				failures.push_back(e);
		ASSERT_EQ(failures.size(), 1u) << "the COUNT failure is silent";
		const log_entry &e = failures[0];
		EXPECT_TRUE(e.counted);
		EXPECT_EQ(e.flag, 1);
		EXPECT_EQ(e.level, 4);
		EXPECT_EQ(e.counter, &instance->record().log_count);
		EXPECT_EQ(
			e.text,
			"[label-" + std::string(instance->record().name) +
				"] Error preparing statement: no such table: wifi_scanner_data\n");
		EXPECT_NE(instance->state().db, nullptr)
			<< "a statement failure keeps the connection";
		expect_no_statement(*instance);
	}
}

/* A backlog drained through runs and statuses, some of them failures: after
 * each success the rows handed over are exactly the next ones. */
TEST_F(Routine, DrainWithMixedStatuses)
{
	make_scan_db(db_path, fingerprint_a);
	const int total = 3000;
	add_scan_rows(db_path, 1, total);
	run_sql(db_path, "DELETE FROM wifi_scanner_data WHERE id % 97 = 0;"); /* gaps in the IDs */
	auto instance = started(unique_name("drain"), 64);
	int64_t next = 1;
	// A fixed start value gives the same sequence of statuses each time, so a failure can be
	// repeated.
	unsigned seed = 12345;
	int failures = 0;
	for (int run = 0; run < 1000; run++) {
		host().clear();
		int result = instance->routine();
		if (result == 1)
			break;
		std::vector<int64_t> rows = last_batch_row_ids();
		ASSERT_FALSE(rows.empty());
		// Follows the rows of this batch, while next stays at the first unconfirmed one until the
		// status is known.
		int64_t expected = next;
		for (int64_t row : rows) {
			// One step is enough, since two neighbouring IDs are never both multiples of 97.
			if (expected % 97 == 0)
				expected++;
			ASSERT_EQ(row, expected) << "run " << run;
			expected++;
		}
		// Counts what waited before this batch, with the removed IDs left out, as the routine's
		// result refers to that moment.
		int waiting = 0;
		for (int64_t id = next; id <= total; id++)
			waiting += id % 97 != 0;
		EXPECT_EQ(result, waiting > 64 ? 2 : 0) << run;
		seed = seed * 1103515245 + 12345;
		// Uses the higher bits because the low bits of such a generator repeat after a few steps.
		// About two batches in three are confirmed.
		bool delivered = (seed >> 16) % 3 != 0;
		instance->status(delivered ? 0 : 7);
		// After a failure next stays, so the following run has to offer the same rows again.
		if (delivered)
			next = expected;
		else
			failures++;
		expect_no_statement(*instance);
	}
	// 3000 is no multiple of 97, so the last row exists and the count ends one after it.
	EXPECT_EQ(next, total + 1);
	// Makes sure that the sequence held at least one refused batch; without one the repetition
	// would go untested.
	EXPECT_GT(failures, 0);
	EXPECT_EQ(read_file(cache_path_of(instance->record().name)),
		  concat(be64(511), be64(total)));
}

} // namespace
