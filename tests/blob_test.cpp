/* The blob library against byte strings made by the real library. */
#include <gtest/gtest.h>

#include <string>

#include "platform/blob_api.h"
#include "tests/support/fixtures.h"

namespace {

// Builds blobs field by field and compares their bytes, written as hex, with fixed strings, so a
// change in header layout, name padding or length accounting shows at once. Most tests take the
// same path: blob_buf_init with the root's id, the blobmsg_add calls, then a hex dump of the root;
// the buffer is freed when its owner goes out of scope. The last tests check what such a dump
// can't show: how the buffer grows, what a refused growth leaves behind, and that a walk finds the
// fields again.
struct buffer {
	blob_buf b{};
	~buffer() { blob_buf_free(&b); }
	std::string hex() const
	{
		return to_hex(reinterpret_cast<const uint8_t *>(b.head), blob_pad_len(b.head));
	}
};

// row_hex holds exactly these four fields in this order, 24 + 32 + 32 + 20 = 108 bytes, so the two
// have to change together.
void add_row(blob_buf *b)
{
	blobmsg_add_u64(b, "timestamp", 0);
	// The explicit length counts the NUL: 19 characters and one more byte.
	blobmsg_add_field(b, BLOBMSG_TYPE_STRING, "date", "01/01/1970 00:00:00", 20);
	blobmsg_add_string(b, "mac", "aa:bb:cc:dd:ee:ff");
	blobmsg_add_u16(b, "signal", static_cast<uint16_t>(-67));
}

// Each field is a big-endian word of type and length, the name's length, the name with its NUL
// padded to four bytes, then the value. 8300001e is a string of 30 bytes: 4 for the word, 8 for
// the part naming "mac", 18 for the text. Two padding bytes follow that this length leaves out.
const char row_hex[] =
	"84000018000974696d657374616d7000000000000000000083000020000464617465000030312f30312f3139"
	"37302030303a30303a3030008300001e00036d616300000061613a62623a63633a64643a65653a6666000000"
	"8600001200067369676e616c00000000ffbd0000";

TEST(BlobFormat, EmptyArrayRoot)
{
	buffer buf;
	ASSERT_EQ(blob_buf_init(&buf.b, BLOBMSG_TYPE_ARRAY), 0);
	EXPECT_EQ(buf.hex(), "01000004");
}

TEST(BlobFormat, ArrayOfTwoRowTables)
{
	buffer buf;
	blob_buf_init(&buf.b, BLOBMSG_TYPE_ARRAY);
	for (int i = 0; i < 2; i++) {
		void *cookie = blobmsg_open_nested(&buf.b, nullptr, false);
		ASSERT_NE(cookie, nullptr);
		add_row(&buf.b);
		blob_nest_end(&buf.b, cookie);
	}
	// A nameless table has 8 bytes of header, so its length is 8 + 108 = 116 (0x74) and the root's
	// is 4 + 2 * 116 = 236 (0xec). Enclosing lengths do count the padding after a field.
	std::string table = std::string("8200007400000000") + row_hex;
	EXPECT_EQ(buf.hex(), "010000ec" + table + table);
	EXPECT_EQ(blob_pad_len(buf.b.head), 236u);
}

TEST(BlobFormat, TableRoot)
{
	buffer buf;
	blob_buf_init(&buf.b, BLOBMSG_TYPE_TABLE);
	add_row(&buf.b);
	EXPECT_EQ(buf.hex(), std::string("02000070") + row_hex);
}

TEST(BlobFormat, ListsAsTheHostStoresThem)
{
	struct {
		const char *name;
		int root; /* the head's id */
		void (*fill)(blob_buf *);
		const char *hex;
	} cases[] = {
		{"C1 two texts", 0,
		 [](blob_buf *b) {
			 blobmsg_add_string(b, nullptr, "A");
			 blobmsg_add_string(b, nullptr, "Bb");
		 },
		 "0000001c8300000a00000000410000008300000b0000000042620000"},
		{"C2 two int16", 0,
		 [](blob_buf *b) {
			 blobmsg_add_u16(b, nullptr, static_cast<uint16_t>(-70));
			 blobmsg_add_u16(b, nullptr, static_cast<uint16_t>(-70));
		 },
		 "0000001c8600000a00000000ffba00008600000a00000000ffba0000"},
		{"C3 text, double, text", 0,
		 [](blob_buf *b) {
			 blobmsg_add_string(b, nullptr, "A");
			 // A double is stored as its eight IEEE 754 bytes, high byte first: 1.5 is
			 // 3ff8000000000000.
			 blobmsg_add_double(b, nullptr, 1.5);
			 blobmsg_add_string(b, nullptr, "Bb");
		 },
		 "0000002c8300000a000000004100000088000010000000003ff80000000000008300000b000000004"
		 "2"
		 "620000"},
		{"F named array in a table", BLOBMSG_TYPE_TABLE,
		 [](blob_buf *b) {
			 void *cookie = blobmsg_open_array(b, "list");
			 blobmsg_add_string(b, nullptr, "A");
			 blob_nest_end(b, cookie);
		 },
		 "0200001c8100001800046c69737400008300000a0000000041000000"},
		{"G empty nested table", BLOBMSG_TYPE_ARRAY,
		 [](blob_buf *b) { blob_nest_end(b, blobmsg_open_table(b, nullptr)); },
		 "0100000c8200000800000000"},
	};
	for (const auto &c : cases) {
		buffer buf;
		blob_buf_init(&buf.b, c.root);
		c.fill(&buf.b);
		EXPECT_EQ(buf.hex(), c.hex) << c.name;
	}
}

TEST(BlobFormat, LongStringFields)
{
	std::string x63(63, 'x');
	std::string x64(64, 'x');
	std::string hex63 = "0000004c8300004800000000";
	for (int i = 0; i < 63; i++)
		hex63 += "78";
	hex63 += "00";
	std::string hex64 = "000000508300004900000000";
	for (int i = 0; i < 64; i++)
		hex64 += "78";
	hex64 += "00000000";
	// An empty name and a null one must come out as the same four bytes.
	for (const char *name : {"", static_cast<const char *>(nullptr)}) {
		buffer d;
		blob_buf_init(&d.b, 0);
		blobmsg_add_field(&d.b, BLOBMSG_TYPE_STRING, name, x63.c_str(), 64);
		EXPECT_EQ(d.hex(), hex63);
	}
	buffer e;
	blob_buf_init(&e.b, 0);
	// One byte past a multiple of four: the field's length is 4 + 4 + 65 = 73 (0x49), but it takes
	// 76 bytes and the root says 80 (0x50).
	blobmsg_add_field(&e.b, BLOBMSG_TYPE_STRING, "", x64.c_str(), 65);
	EXPECT_EQ(e.hex(), hex64);
}

TEST(BlobFormat, GrowthSteps)
{
	buffer buf;
	blob_buf_init(&buf.b, 0);
	EXPECT_EQ(buf.b.buflen, 256);
	std::string text(63, 'y');
	// Each field takes 4 + 4 + 64 = 72 bytes after the root's 4. Three make 220 and fit in 256;
	// the fourth makes 292 and adds a step of 256. Seven make 508, eight 580, eleven 796.
	const int expected[] = {256, 256, 256, 512, 512, 512, 512, 768, 768, 768, 1024};
	for (int i = 0; i < 11; i++) {
		ASSERT_EQ(blobmsg_add_field(&buf.b, BLOBMSG_TYPE_STRING, "", text.c_str(), 64), 0);
		EXPECT_EQ(buf.b.buflen, expected[i]) << "after field " << i + 1;
	}
	// A second init drops the fields but keeps the memory already grown.
	blob_buf_init(&buf.b, BLOBMSG_TYPE_ARRAY);
	EXPECT_EQ(buf.b.buflen, 1024);
	EXPECT_EQ(buf.hex(), "01000004");
}

TEST(BlobFormat, RefusedGrowthAddsNothing)
{
	buffer buf;
	blob_buf_init(&buf.b, 0);
	// With growth refused, whatever passes the first 256 bytes must fail as a whole, leaving the
	// root's length as it was.
	buf.b.grow = [](blob_buf *, int) { return false; };
	std::string big(300, 'z');
	EXPECT_EQ(blobmsg_add_field(&buf.b, BLOBMSG_TYPE_STRING, "", big.c_str(), 301), -1);
	EXPECT_EQ(blobmsg_open_table(&buf.b, std::string(300, 'n').c_str()), nullptr);
	EXPECT_EQ(buf.hex(), "00000004");
	// This one needs no growth, so the refusals before it must have left the buffer usable.
	EXPECT_EQ(blobmsg_add_string(&buf.b, "ok", "fits"), 0);
}

TEST(BlobFormat, WalkAndAccessors)
{
	buffer buf;
	blob_buf_init(&buf.b, 0);
	blobmsg_add_string(&buf.b, nullptr, "A");
	blobmsg_add_string(&buf.b, nullptr, "Bb");
	blobmsg_add_u64(&buf.b, "n", 0x0102030405060708ull);
	std::vector<size_t> offsets;
	std::vector<size_t> lengths;
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blob_for_each_attr(pos, buf.b.head, rem)
	{
		offsets.push_back(static_cast<size_t>(reinterpret_cast<char *>(pos) -
						      reinterpret_cast<char *>(buf.b.head)));
		lengths.push_back(blob_len(pos));
		EXPECT_TRUE(blob_is_extended(pos));
	}
	// Steps between fields include padding (12 bytes for a length of 10 or 11), while blob_len
	// leaves out both the padding and the 4-byte word.
	EXPECT_EQ(offsets, (std::vector<size_t>{4, 16, 28}));
	EXPECT_EQ(lengths, (std::vector<size_t>{6, 7, 12}));
	blob_attr *first = reinterpret_cast<blob_attr *>(blob_data(buf.b.head));
	EXPECT_STREQ(blobmsg_get_string(first), "A");
	EXPECT_EQ(blobmsg_data_len(first), 2u);
	blob_attr *third = blob_next(blob_next(first));
	EXPECT_STREQ(blobmsg_name(third), "n");
	EXPECT_EQ(blobmsg_get_u64(third), 0x0102030405060708ull);
}

} // namespace
