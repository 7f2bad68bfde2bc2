/* The registration record and its tables, as the loaded object hands them over. */
#include <gtest/gtest.h>
#include <stddef.h>

#include <cstring>

#include "tests/support/fixtures.h"
#include "tests/support/plugin_host.h"

namespace {

// Checks the record that the plug-in registers with the host when its object is loaded, and the
// constant tables reached from it. The record leads to the configuration with its seven options,
// the filter option leads to its choices, and the attribute table is compared with the symbol
// taken from the library. The expected values are written out as plain numbers, so a change of an
// enum or a structure layout shows up here. The tests only read these tables and can run in any
// order.
TEST(Record, RegisteredOnceAtLoad)
{
	const plugin_library &lib = plugin();
	EXPECT_EQ(host().registrations, 1);
	ASSERT_NE(lib.record, nullptr);
	// Bound after the ASSERT above, because a null record must end the test before it is
	// dereferenced.
	const ds_plugin &r = *lib.record;
	EXPECT_STREQ(r.name, "wifiscan");
	EXPECT_STREQ(r.version, "7.23.2");
	EXPECT_STREQ(r.description, "Input plugin for wifi scanner information");
	EXPECT_EQ(r.reserved0[0], 0u);
	EXPECT_EQ(r.reserved0[1], 0u);
	EXPECT_EQ(r.reserved1, 1u);
	EXPECT_EQ(r.reserved2, 16u);
	EXPECT_NE(r.routine, nullptr);
	EXPECT_NE(r.init, nullptr);
	EXPECT_NE(r.deinit, nullptr);
	EXPECT_NE(r.status, nullptr);
	EXPECT_EQ(r.reserved_callback0, nullptr);
	EXPECT_EQ(r.reserved_callback1, nullptr);
	EXPECT_EQ(r.reserved3[0], nullptr);
	EXPECT_EQ(r.reserved3[1], nullptr);
	// The record must point at the very table found through the library, not at an equal copy.
	EXPECT_EQ(r.attrs, lib.wifi_attr);
	// The tests read an instance's private data as a wifiscan_state, so the size in the record has
	// to be that of the same structure.
	EXPECT_EQ(r.priv_size, sizeof(wifiscan_state));
	ASSERT_NE(r.config, nullptr);
	EXPECT_EQ(r.config->option_count, 7);
	for (uint32_t word : r.config->reserved0)
		EXPECT_EQ(word, 0u);
	EXPECT_EQ(r.config->reserved1, 0u);
}

TEST(Record, OptionTable)
{
	struct expected_option {
		const char *name;
		int kind;
		int element_type;
		uint32_t word12;
		int64_t min, max;
		const char *description;
	} expected[] = {
		{"wifi_db", 4, 0, 8, 0, 0, "Database path"},
		{"wifi_segments", 0, 0, 0, 0, 512, "Number of data segments"},
		{"wifi_object", 3, 0, 0, 0, 0, "Format segment as object and not as array element"},
		{"wifi_filter", 7, 0, 0, 0, 0, "Filter type"},
		{"wifi_filter_name", 5, 3, 0, 0, 0, "Filter data by device hostname"},
		{"wifi_filter_mac", 5, 3, 0, 0, 0, "Filter data by device MAC address"},
		{"wifi_filter_signal", 5, 6, 0, -100, -1, "Filter data by signal"},
	};
	// Options are found by position, so the order of the expected rows is part of the check.
	const ds_config &config = *plugin().record->config;
	for (int p = 0; p < 7; p++) {
		const ds_option &o = config.options[p];
		const expected_option &e = expected[p];
		SCOPED_TRACE(e.name);
		EXPECT_STREQ(o.name, e.name);
		EXPECT_EQ(o.kind, e.kind);
		EXPECT_EQ(o.element_type, e.element_type);
		EXPECT_EQ(o.reserved0, e.word12);
		EXPECT_EQ(o.reserved1, 0u);
		EXPECT_EQ(o.min, e.min);
		EXPECT_EQ(o.max, e.max);
		EXPECT_EQ(o.count, 0);
		EXPECT_STREQ(o.description, e.description);
		EXPECT_EQ(o.reserved2, 0u);
		// The filter type is the one option with a list of choices; the pointer must be null for
		// the other six.
		EXPECT_EQ(o.choices != nullptr, p == WIFI_FILTER);
	}
	EXPECT_STREQ(config.options[WIFI_DB].value.text, "/tmp/wifi_scan_db");
	EXPECT_EQ(config.options[WIFI_SEGMENTS].value.integer, 1);
	EXPECT_EQ(config.options[WIFI_OBJECT].value.boolean, 0);
	EXPECT_EQ(config.options[WIFI_FILTER].value.integer, 0);
	// The initialiser fills the remaining twelve bytes with zero. The first four bytes are -1 as a
	// 32-bit integer.
	const unsigned char signal_default[16] = {0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(std::memcmp(config.options[WIFI_FILTER_SIGNAL].value.bytes, signal_default, 16),
		  0);
	const unsigned char zero[16] = {};
	// The value is 16 bytes wide and these defaults use at most the first four, so the rest must
	// be zero. The database path is left out because it holds a pointer, and the signal option was
	// compared whole above.
	for (int p : {WIFI_SEGMENTS, WIFI_OBJECT, WIFI_FILTER, WIFI_FILTER_NAME, WIFI_FILTER_MAC})
		EXPECT_EQ(std::memcmp(config.options[p].value.bytes + 4, zero, 12), 0) << p;
}

TEST(Record, FilterTypeChoices)
{
	const ds_select_item *choices = plugin().record->config->options[WIFI_FILTER].choices;
	const char *names[] = {"all", "name", "mac", "signal"};
	const char *labels[] = {"All", "Name", "MAC address", "Signal strength"};
	// A choice's value equals its position, and these are the numbers 0 to 3 that set_filter
	// passes in the other tests.
	for (int i = 0; i < 4; i++) {
		EXPECT_STREQ(choices[i].name, names[i]);
		EXPECT_STREQ(choices[i].label, labels[i]);
		EXPECT_EQ(choices[i].value, i);
	}
	// The entry after the last choice is empty and marks the end of the list.
	EXPECT_EQ(choices[4].name, nullptr);
	EXPECT_EQ(choices[4].label, nullptr);
	EXPECT_EQ(choices[4].value, 0);
}

TEST(Record, AttributeTable)
{
	const ds_attr *attrs = plugin().wifi_attr;
	ASSERT_NE(attrs, nullptr);
	struct {
		const char *name, *description;
		int type;
	} expected[] = {
		{"timestamp", "Date (Linux timestamp)", 4},
		{"date", "Date (Day/Month/Year Hour:Minute:Second)", 3},
		{"date_iso_8601", "Date in ISO 8601 format", 3},
		{"mac", "Wifi device MAC address", 3},
		{"host", "Wifi device hostname", 3},
		{"signal", "Signal strength", 6},
	};
	// The order is also the order of the fields in a delivered row, and the types are the blobmsg
	// numbers for string (3), 64-bit (4) and 16-bit integer (6).
	for (int i = 0; i < 6; i++) {
		EXPECT_STREQ(attrs[i].name, expected[i].name);
		EXPECT_STREQ(attrs[i].description, expected[i].description);
		EXPECT_EQ(attrs[i].type, expected[i].type);
		EXPECT_EQ(attrs[i].reserved[0], 0u);
		EXPECT_EQ(attrs[i].reserved[1], 0u);
	}
	// Compares whole bytes, so the closing entry has to be zero in each member and in any padding.
	const unsigned char zero[sizeof(ds_attr)] = {};
	EXPECT_EQ(std::memcmp(&attrs[6], zero, sizeof(ds_attr)), 0);
}

} // namespace
