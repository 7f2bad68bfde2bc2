/* Date fields, through the functions the loaded object exports. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "format/date_field.h"
#include "tests/support/plugin_host.h"

namespace {

using add_date_fn = void (*)(blob_buf *, int64_t, const char *);
using add_formatted_fn = void (*)(blob_buf *, int64_t, const char *, const char *);

// Checks the date fields a plug-in function adds to a blob, by decoding the blob again and
// comparing names, types, texts and value sizes. The functions are looked up by name in the loaded
// object, so the exported entry points are what runs. A test sets the time zone first, since the
// texts depend on the process-wide TZ, then adds fields to the shared buffer and reads them back
// through fields(). TearDown puts TZ back for the tests that follow.
class DateField : public ::testing::Test {
protected:
	void SetUp() override
	{
		add_date = plugin().function<add_date_fn>("ds_blobmsg_add_date");
		add_iso = plugin().function<add_date_fn>("ds_blobmsg_add_iso_8601_date");
		add_formatted =
			plugin().function<add_formatted_fn>("ds_blobmsg_add_formatted_date");
		ASSERT_TRUE(add_date && add_iso && add_formatted);
		const char *tz = getenv("TZ");
		saved_tz = tz ? tz : "";
		// Kept apart from the text, because an unset TZ and an empty one are different settings.
		had_tz = tz != nullptr;
		blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
	}
	void TearDown() override
	{
		blob_buf_free(&buf);
		if (had_tz)
			setenv("TZ", saved_tz.c_str(), 1);
		else
			unsetenv("TZ");
		// The C library has to reread TZ after the environment changes, or the last test's zone
		// could stay in force.
		tzset();
	}
	static void zone(const char *tz)
	{
		setenv("TZ", tz, 1);
		tzset();
	}
	/* The fields added so far. */
	std::vector<field> fields()
	{
		std::vector<uint8_t> copy(reinterpret_cast<uint8_t *>(buf.head),
					  reinterpret_cast<uint8_t *>(buf.head) +
						  blob_pad_len(buf.head));
		// The root is a table, so its children are the fields added at the top level.
		return decode_batch(copy).children;
	}
	add_date_fn add_date = nullptr;
	add_date_fn add_iso = nullptr;
	add_formatted_fn add_formatted = nullptr;
	blob_buf buf{};
	std::string saved_tz;
	bool had_tz = false;
};

TEST_F(DateField, BothFormsInZones)
{
	// POSIX zone strings count west as positive: "<+01>-1" is one hour ahead of UTC, and
	// "<-0530>5:30" puts time 0 at 18:30 on the day before.
	struct {
		const char *tz;
		int64_t time;
		const char *day;
		const char *iso;
	} cases[] = {
		{"UTC", 0, "01/01/1970 00:00:00", "1970-01-01T00:00:00+0000"},
		{"<+01>-1", 0, "01/01/1970 01:00:00", "1970-01-01T01:00:00+0100"},
		{"<-0530>5:30", 0, "31/12/1969 18:30:00", "1969-12-31T18:30:00-0530"},
		{"UTC", -1, "31/12/1969 23:59:59", "1969-12-31T23:59:59+0000"},
		/* past 2038, in the 32-bit build too */
		{"UTC", 4102444800, "01/01/2100 00:00:00", "2100-01-01T00:00:00+0000"},
		{"UTC", 1700000000, "14/11/2023 22:13:20", "2023-11-14T22:13:20+0000"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.time));
		zone(c.tz);
		// Starts the buffer again, or the fields of earlier cases would still be counted below.
		blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
		add_date(&buf, c.time, "date");
		add_iso(&buf, c.time, "date_iso_8601");
		std::vector<field> f = fields();
		ASSERT_EQ(f.size(), 2u);
		EXPECT_EQ(f[0].name, "date");
		EXPECT_EQ(f[0].type, BLOBMSG_TYPE_STRING);
		EXPECT_EQ(f[0].text(), c.day);
		EXPECT_EQ(f[0].value.size(), 20u) << "text and its NUL";
		EXPECT_EQ(f[1].name, "date_iso_8601");
		EXPECT_EQ(f[1].text(), c.iso);
		// 24 characters, the offset's five among them, and the NUL.
		EXPECT_EQ(f[1].value.size(), 25u);
	}
}

TEST_F(DateField, FormatLimits)
{
	zone("UTC");
	std::string x63(63, 'x');
	std::string x64(64, 'x');
	// strftime returns 0 both for an empty result and for one that doesn't fit, and both become
	// "N/A". 63 characters still pass; 64 don't.
	struct {
		std::string format;
		std::string text;
	} cases[] = {
		{"", "N/A"},
		{x63, x63},
		{x64, "N/A"},
		{"%Y", "1970"},
	};
	for (const auto &c : cases) {
		blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
		add_formatted(&buf, 0, "d", c.format.c_str());
		std::vector<field> f = fields();
		ASSERT_EQ(f.size(), 1u);
		EXPECT_EQ(f[0].text(), c.text) << c.format;
		EXPECT_EQ(f[0].value.size(), c.text.size() + 1);
	}
}

TEST_F(DateField, AddedAtTheCurrentNesting)
{
	zone("UTC");
	void *cookie = blobmsg_open_table(&buf, "row");
	add_date(&buf, 0, "date");
	blob_nest_end(&buf, cookie);
	blobmsg_add_u16(&buf, "after", 1);
	std::vector<field> f = fields();
	// The date must land inside the open table and leave the nesting intact, so that "after"
	// becomes the table's neighbour.
	ASSERT_EQ(f.size(), 2u);
	EXPECT_EQ(f[0].type, BLOBMSG_TYPE_TABLE);
	ASSERT_EQ(f[0].children.size(), 1u);
	EXPECT_EQ(f[0].children[0].text(), "01/01/1970 00:00:00");
	EXPECT_EQ(f[1].name, "after");
}

} // namespace
