/* Instance lifecycle: init, status and deinit through the record's callbacks. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/plugin_host.h"

namespace {

// Drives one instance at a time through the loaded record's init, status and deinit, and compares
// its private state, its cache file and the host's log with fixed expectations. Init builds the
// cache path and the two statement texts, refuses names that cannot be file names and opens no
// database. Status 0 moves the pending ID to the last sent ID and writes it to an existing cache
// file, while another status leaves both alone. No routine runs here, so the tests set the IDs and
// the file by hand. The two texts here are what a filter of type 0 gives.
const char select_all[] =
	"SELECT * from wifi_scanner_data WHERE id >= ?1  ORDER BY id ASC LIMIT ?2";
// The blank at the end belongs to the text: the filter clause is appended there and is empty here.
// An empty clause leaves two blanks before ORDER BY in the other text for the same reason.
const char count_all[] = "SELECT COUNT(*) AS len FROM wifi_scanner_data WHERE id > ?1 ";

class Lifecycle : public ::testing::Test {
protected:
	// The host's log outlives a test, so entries from an earlier one would break the checks for an
	// empty or exact log.
	void SetUp() override { host().clear(); }
	// Removing a file that was not created fails without effect, so tests that leave no cache file
	// need no special case.
	void TearDown() override { unlink(cache_path_of(name).c_str()); }
	std::string name = unique_name("life");

	/* An instance whose batch up to row 57 waits for its status, 40 confirmed
	 * before; returns its cache file's path. */
	std::string batch_pending(plugin_instance &instance)
	{
		// EXPECT and not ASSERT, because ASSERT returns without a value and this helper returns a
		// string.
		EXPECT_EQ(instance.init(), 0);
		std::string path = cache_path_of(name);
		// The file is 16 bytes: the database ID as a big-endian 64-bit number, then the last
		// confirmed ID in the same form.
		write_file(path, concat(be64(511), be64(40)));
		instance.state().last_id = 40;
		instance.state().pending_id = 57;
		return path;
	}
};

TEST_F(Lifecycle, InitPreparesTextsAndPath)
{
	plugin_instance instance(name);
	ASSERT_EQ(instance.init(), 0);
	wifiscan_state &s = instance.state();
	EXPECT_EQ(std::string(s.cache_path), "/var/run/ds/wifiscan_" + name);
	EXPECT_STREQ(s.select_query, select_all);
	EXPECT_STREQ(s.count_query, count_all);
	EXPECT_EQ(s.root_type, BLOBMSG_TYPE_ARRAY);
	EXPECT_EQ(s.db, nullptr);
	EXPECT_EQ(s.last_id, 0);
	EXPECT_EQ(s.pending_id, 0);
	EXPECT_TRUE(host().log.empty());
	EXPECT_FALSE(file_exists(s.cache_path)) << "init touches no file";
	EXPECT_EQ(instance.deinit(), 0);
}

TEST_F(Lifecycle, CachePathOfANumberedInstance)
{
	plugin_instance instance("2");
	ASSERT_EQ(instance.init(), 0);
	EXPECT_STREQ(instance.state().cache_path, "/var/run/ds/wifiscan_2");
}

TEST_F(Lifecycle, StatementTextsByFilter)
{
	value_list names, macs, signals;
	names.text("A").text("B");
	macs.text("02:00:00:00:00:01").text("02:00:00:00:00:02");
	signals.int16(-70);
	value_list empty;
	struct {
		const char *name;
		int type;
		bool with_names;
		const char *clause; /* as it stands in both texts */
	} cases[] = {
		{"all", 0, true, ""},
		{"names", 1, true, "AND (hostname=?3 OR hostname=?4)"},
		{"names, but the name list is empty", 1, false, ""},
		{"macs", 2, true, "AND (mac_address=?3 OR mac_address=?4)"},
		{"signal", 3, true, "AND (signal_str=?3)"},
		{"unknown type", 9, true, ""},
	};
	// Instances of the same name can follow each other here because init leaves no file behind.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		plugin_instance instance(name);
		if (c.with_names)
			instance.set_list(WIFI_FILTER_NAME, names.attr(), names.count());
		else
			instance.set_list(WIFI_FILTER_NAME, empty.attr(), 0);
		// The MAC and signal lists are filled in every case, so only the filter type can decide
		// which list reaches the texts.
		instance.set_list(WIFI_FILTER_MAC, macs.attr(), macs.count());
		instance.set_list(WIFI_FILTER_SIGNAL, signals.attr(), signals.count());
		instance.set_filter(c.type);
		ASSERT_EQ(instance.init(), 0);
		EXPECT_EQ(std::string(instance.state().select_query),
			  std::string("SELECT * from wifi_scanner_data WHERE id >= ?1 ") +
				  c.clause + " ORDER BY id ASC LIMIT ?2");
		// Filter values are numbered from ?3 here too, although this text has no ?2, so a value
		// has the same position in both statements. Two names give ?3 and ?4.
		EXPECT_EQ(std::string(instance.state().count_query),
			  std::string(
				  "SELECT COUNT(*) AS len FROM wifi_scanner_data WHERE id > ?1 ") +
				  c.clause);
	}
}

TEST_F(Lifecycle, RootTypeFromObjectOption)
{
	for (bool object : {false, true}) {
		plugin_instance instance(name);
		instance.set_object(object);
		ASSERT_EQ(instance.init(), 0);
		EXPECT_EQ(instance.state().root_type,
			  object ? BLOBMSG_TYPE_TABLE : BLOBMSG_TYPE_ARRAY);
	}
}

/* A name becomes part of a file name: it must not lead out of the cache directory. */
TEST_F(Lifecycle, RefusesNamesThatAreNotFileNames)
{
	struct {
		const char *name;
		const char *message;
	} cases[] = {
		{"", "Instance name is empty\n"},
		{".", "Instance name '.' is not a file name\n"},
		{"..", "Instance name '..' is not a file name\n"},
		{"../etc", "Instance name '../etc' is not a file name\n"},
		{"a/b", "Instance name 'a/b' is not a file name\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		host().clear();
		plugin_instance instance(c.name);
		EXPECT_EQ(instance.init(), 1);
		// The name check logs first, then init logs its own failure; the order is part of the
		// check.
		EXPECT_EQ(host().texts(),
			  (std::vector<std::string>{c.message, "Failed to get cache file\n"}));
		for (const log_entry &e : host().log)
			EXPECT_EQ(e.level, 4);
		// A refused init leaves the three pointers null, and deinit must still succeed on that
		// state.
		EXPECT_EQ(instance.state().cache_path, nullptr);
		EXPECT_EQ(instance.state().select_query, nullptr);
		EXPECT_EQ(instance.state().count_query, nullptr);
		EXPECT_EQ(instance.deinit(), 0);
	}
	/* dots inside a name are fine */
	plugin_instance dotted("a..b");
	EXPECT_EQ(dotted.init(), 0);
}

TEST_F(Lifecycle, StatusDeliveredCommitsPendingId)
{
	plugin_instance instance(name);
	std::string path = batch_pending(instance);
	host().clear();
	instance.status(0);
	// The message shows the ID as it was before the update, 40, and not the newly confirmed 57.
	EXPECT_EQ(host().texts_at(0),
		  (std::vector<std::string>{"Status got from output plugin 0 sent ID 40\n",
					    "Status  0 updating\n"}));
	EXPECT_EQ(host().log.size(), 2u);
	EXPECT_EQ(instance.state().last_id, 57);
	// Only the second half of the file changes: 57 is hexadecimal 39. The database ID stays 511.
	EXPECT_EQ(read_file(path), concat(be64(511), from_hex("0000000000000039")));
}

TEST_F(Lifecycle, StatusNotDeliveredChangesNothing)
{
	plugin_instance instance(name);
	std::string path = batch_pending(instance);
	for (int status : {3, -1, 1}) {
		host().clear();
		instance.status(status);
		ASSERT_EQ(host().texts(),
			  std::vector<std::string>{"Status got from output plugin " +
						   std::to_string(status) + " sent ID 40\n"});
		EXPECT_EQ(host().log[0].level, 0);
	}
	// Both IDs stay, so a later status 0 could still confirm the same batch.
	EXPECT_EQ(instance.state().last_id, 40);
	EXPECT_EQ(instance.state().pending_id, 57);
	EXPECT_EQ(read_file(path), concat(be64(511), be64(40)));
}

TEST_F(Lifecycle, StatusWhoseWriteFailsKeepsTheNewIdInMemory)
{
	plugin_instance instance(name);
	ASSERT_EQ(instance.init(), 0);
	instance.state().pending_id = 9;
	host().clear();
	instance.status(0); /* no cache file: the update cannot open it */
	EXPECT_EQ(instance.state().last_id, 9);
	// The failed write is logged once as an error, but memory already holds the new ID.
	EXPECT_EQ(host().texts_at(4).size(), 1u);
	EXPECT_FALSE(file_exists(cache_path_of(name))) << "the update never creates the file";
}

} // namespace
