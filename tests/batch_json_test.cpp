/*
 * The host's direct JSON writer against the DOM writer it replaced: the
 * same bytes for every document, whatever the blob holds (random documents
 * with repeated names, broken UTF-8 and values cut short; raw bytes of the
 * fuzz corpus read as documents).
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/common/batch_json.h"
#include "platform/blob_api.h"
#include "tests/support/big_endian.h"
#include "tests/support/fixtures.h"
#include "tests/support/reference_json.h"

namespace {

struct random_document {
	std::mt19937 random;
	blob_buf buf{};
	explicit random_document(unsigned seed) : random(seed) {}
	~random_document() { blob_buf_free(&buf); }

	int pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }

	std::string text()
	{
		static const char *const pieces[] = {"a",
						     "quo\"te",
						     "back\\slash",
						     "\n\t\r\b\f",
						     "\x01\x1f",
						     "\x7f",
						     "caf\xc3\xa9",
						     "\xe2\x82\xac",
						     "\xf0\x9f\x98\x80",
						     "\xff",
						     "\xc3",
						     "\xe2\x82",
						     "\xe0\x80\x80",
						     "\xed\xa0\x80",
						     "\xf4\x90\x80\x80",
						     "\xc0\xaf",
						     "\x80",
						     "\xf0\x9f\x98",
						     ""};
		std::string out;
		for (int i = pick(5); i > 0; i--)
			out += pieces[pick(sizeof(pieces) / sizeof(pieces[0]))];
		return out;
	}

	void add_value(const char *name, int depth)
	{
		switch (pick(depth < 3 ? 10 : 8)) {
		case 0: blobmsg_add_string(&buf, name, text().c_str()); break;
		case 1: {
			std::string t = text() + '\0' + text(); /* bytes after the NUL */
			blobmsg_add_field(&buf, BLOBMSG_TYPE_STRING, name, t.data(),
					  static_cast<unsigned>(t.size()));
			break;
		}
		case 2:
			blobmsg_add_u64(&buf, name,
					static_cast<uint64_t>(random()) << 33 | random());
			break;
		case 3: blobmsg_add_u32(&buf, name, static_cast<uint32_t>(random())); break;
		case 4: blobmsg_add_u16(&buf, name, static_cast<uint16_t>(random())); break;
		case 5: blobmsg_add_u8(&buf, name, static_cast<uint8_t>(pick(3))); break;
		case 6: {
			/* a number cut short, an unknown type, a double */
			int type = pick(3) == 0 ? 9 + pick(20) : BLOBMSG_TYPE_INT16 + pick(3) - 2;
			uint8_t bytes[1] = {static_cast<uint8_t>(random())};
			blobmsg_add_field(&buf, type, name, bytes, static_cast<unsigned>(pick(2)));
			break;
		}
		case 7:
			blobmsg_add_double(&buf, name,
					   pick(2) ? 1.0 / (1 + pick(7)) : -1e300 * pick(3));
			break;
		default: {
			void *cookie = blobmsg_open_nested(&buf, name, pick(2) == 0);
			for (int n = pick(6); n > 0; n--)
				add_value(names(), depth + 1);
			blob_nest_end(&buf, cookie);
		}
		}
	}

	const char *names()
	{
		static const char *const list[] = {"",          "a",           "b",    "a",
						   "timestamp", "caf\xc3\xa9", "\xff", "q\""};
		return list[pick(sizeof(list) / sizeof(list[0]))];
	}

	const blob_attr *make()
	{
		blob_buf_init(&buf, pick(2) ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE);
		for (int n = pick(12); n > 0; n--)
			add_value(names(), 0);
		return buf.head;
	}
};

/* Bytes the DOM writer reads safely: every name header inside its entry.
 * (It read past others; the direct writer writes them as null.) */
bool well_formed(const blob_attr *attr)
{
	if (blob_raw_len(attr) < sizeof(blob_attr))
		return false;
	if (blob_is_extended(attr)) {
		size_t length = blob_len(attr);
		if (length < 2)
			return false;
		const blobmsg_hdr *hdr = static_cast<const blobmsg_hdr *>(blob_data(attr));
		size_t name_length = blobmsg_namelen(hdr);
		if (static_cast<size_t>(blobmsg_hdrlen(static_cast<unsigned>(name_length))) >
			    length ||
		    hdr->name[name_length] != '\0')
			return false;
	}
	int type = static_cast<int>(blob_id(attr));
	if (type != BLOBMSG_TYPE_ARRAY && type != BLOBMSG_TYPE_TABLE)
		return true;
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blobmsg_for_each_attr(pos, attr, rem)
	{
		if (!well_formed(pos))
			return false;
	}
	return true;
}

void expect_same(const blob_attr *root, const std::string &what)
{
	std::string direct = ds_host::batch_line(root);
	std::string dom = reference::batch_line(root);
	EXPECT_EQ(direct, dom) << what;
}

TEST(BatchJson, RandomDocumentsAsTheDomWriterWritesThem)
{
	for (unsigned seed = 1; seed <= 3000; seed++) {
		random_document doc(seed);
		expect_same(doc.make(), "seed " + std::to_string(seed));
		if (HasFailure())
			return;
	}
}

/* Rows that share their names, as a batch's do, between tables that repeat
 * a name, name others, or hold a table of their own names: a table is
 * written by the names it has, never by those of the rows before it. */
TEST(BatchJson, RowsThatShareTheirNames)
{
	blob_buf buf{};
	blob_buf_init(&buf, BLOBMSG_TYPE_ARRAY);
	const std::vector<std::vector<std::string>> shapes = {{"timestamp", "date", "mac"},
							      {"timestamp", "date", "mac"},
							      {"timestamp", "mac"},
							      {"timestamp", "date", "mac"},
							      {"timestamp", "date", "date"},
							      {"timestamp", "date", "mac"},
							      {"timestamp", "date", "mac", "host"},
							      {"timestamp", "date", "mac"},
							      {"a", "b", "c"}};
	int n = 0;
	for (const auto &names : shapes) {
		void *row = blobmsg_open_table(&buf, nullptr);
		for (const std::string &name : names) {
			if (name == "date" &&
			    n % 3 == 1) { /* a table of other names inside the row */
				void *inner = blobmsg_open_table(&buf, name.c_str());
				blobmsg_add_u32(&buf, "x", static_cast<uint32_t>(n));
				for (const char *inner_name : {"y", "z", "w"})
					blobmsg_add_string(&buf, inner_name, "inner");
				blobmsg_close_table(&buf, inner);
			} else {
				blobmsg_add_string(&buf, name.c_str(),
						   (name + std::to_string(n++)).c_str());
			}
		}
		blobmsg_close_table(&buf, row);
	}
	expect_same(buf.head, "rows");
	blob_buf_free(&buf);
}

TEST(BatchJson, CorpusBytesAsDocuments)
{
	size_t files = 0, compared = 0;
	for (const char *corpus : {"lists", "host_config", "id_cache", "fingerprint"}) {
		std::string dir = std::string(WIFISCAN_FUZZ_CORPUS) + "/" + corpus;
		DIR *d = opendir(dir.c_str());
		ASSERT_NE(d, nullptr) << dir;
		while (dirent *entry = readdir(d)) {
			if (entry->d_name[0] == '.')
				continue;
			bytes content = read_file(dir + "/" + entry->d_name);
			/* as the payload of a root, and as a root of its own with its
			 * length held to the bytes there are */
			for (int as_root = 0; as_root < 2; as_root++) {
				uint32_t id_len =
					(static_cast<uint32_t>(BLOBMSG_TYPE_ARRAY) << 24) |
					static_cast<uint32_t>(4 + content.size());
				bytes payload = content;
				if (as_root && content.size() >= 4) {
					id_len = get_be32(content.data());
					uint32_t length = std::max<uint32_t>(
						4, std::min<uint32_t>(
							   id_len & BLOB_ATTR_LEN_MASK,
							   static_cast<uint32_t>(content.size())));
					id_len = (id_len & ~BLOB_ATTR_LEN_MASK) | length;
					payload.assign(content.begin() + 4, content.end());
				}
				bytes doc(4);
				put_be32(doc.data(), id_len);
				doc.insert(doc.end(), payload.begin(), payload.end());
				doc.resize(doc.size() + 8, 0); /* padding past the last byte read */
				const blob_attr *root =
					reinterpret_cast<const blob_attr *>(doc.data());
				if (!well_formed(root))
					continue;
				expect_same(root, std::string(corpus) + "/" + entry->d_name);
				compared++;
			}
			files++;
		}
		closedir(d);
	}
	EXPECT_GT(files, 100u);
	EXPECT_GT(compared, files / 2);
}

} // namespace

namespace {

/* The rows a line each, against the array they come from: the same bytes
 * between the lines as the array holds between its commas. */
std::string rows_of(const blob_attr *root, const std::vector<ds_host::row_field> *fields)
{
	std::string rows;
	ds_host::append_batch_rows(rows, root, fields);
	return rows;
}

std::string array_of(const blob_attr *root, const std::vector<ds_host::row_field> *fields)
{
	std::string array;
	ds_host::append_batch_json(array, root, fields);
	return array;
}

/* Random documents, with fixed fields and without: every line one whole
 * value (no raw newline inside), and the lines taken back into an array
 * are the array form byte for byte; a document that is no array is one
 * line of itself. */
TEST(BatchRows, ALineEachOfWhatTheArrayHolds)
{
	const std::vector<ds_host::row_field> fields = {ds_host::make_row_field("router", "r\n1"),
							ds_host::make_row_field("a", "taken")};
	for (unsigned seed = 1; seed <= 2000; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		random_document doc(seed);
		const blob_attr *root = doc.make();
		const std::vector<ds_host::row_field> *none = nullptr;
		for (const std::vector<ds_host::row_field> *with : {none, &fields}) {
			std::string rows = rows_of(root, with);
			std::string array = array_of(root, with);
			if (blob_id(root) != BLOBMSG_TYPE_ARRAY) {
				EXPECT_EQ(rows, array + "\n");
				continue;
			}
			EXPECT_EQ(ds_host::rows_as_array(rows), array);
			size_t lines = 0;
			for (size_t at = 0; at < rows.size(); lines++) {
				size_t end = rows.find('\n', at);
				ASSERT_NE(end, std::string::npos)
					<< "the last line without its newline";
				EXPECT_TRUE(nlohmann::json::accept(rows.substr(at, end - at)))
					<< rows.substr(at, end - at);
				at = end + 1;
			}
			size_t members = 0, rem = 0;
			blob_attr *pos = nullptr;
			blobmsg_for_each_attr(pos, root, rem) members++;
			EXPECT_EQ(lines, members);
		}
		if (HasFailure())
			return;
	}
}

/* Batches as the plug-in hands them over, line by line: an empty one is
 * no line at all; texts holding line breaks stay within their row; each
 * row gains the fields, the batch key's mark included. */
TEST(BatchRows, BatchesAsTheCollectorReadsThem)
{
	struct {
		const char *what;
		std::vector<std::vector<std::pair<std::string, std::string>>> rows;
		bool one_table; /* the document is a table, not an array */
	} cases[] = {
		{"an empty batch", {}, false},
		{"one row", {{{"mac", "02:11:22:33:44:55"}}}, false},
		{"a row as the document itself", {{{"mac", "02:11:22:33:44:55"}}}, true},
		{"line breaks inside texts",
		 {{{"ssid", "two\nlines"}, {"note", "\r\n"}},
		  {{"ssid", "\n"}, {"note", "end\n"}},
		  {{"ssid", "\xe2\x80\xa8 and \xc2\x85"}, {"note", ""}}},
		 false},
	};
	std::vector<ds_host::row_field> fields = {ds_host::make_row_field("key", "k-{batch_key}")};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		blob_buf buf{};
		blob_buf_init(&buf, c.one_table ? BLOBMSG_TYPE_TABLE : BLOBMSG_TYPE_ARRAY);
		for (const auto &row : c.rows) {
			void *table = c.one_table ? nullptr : blobmsg_open_table(&buf, nullptr);
			for (const auto &[name, value] : row)
				blobmsg_add_string(&buf, name.c_str(), value.c_str());
			if (table)
				blobmsg_close_table(&buf, table);
		}
		std::string body = rows_of(buf.head, &fields);
		ds_host::put_batch_key(body, "K");
		std::vector<nlohmann::json> lines;
		for (size_t at = 0; at < body.size();) {
			size_t end = body.find('\n', at);
			ASSERT_NE(end, std::string::npos);
			lines.push_back(nlohmann::json::parse(body.substr(at, end - at)));
			at = end + 1;
		}
		ASSERT_EQ(lines.size(), c.rows.size()) << body;
		for (size_t i = 0; i < lines.size(); i++) {
			EXPECT_TRUE(lines[i].is_object());
			for (const auto &[name, value] : c.rows[i])
				EXPECT_EQ(lines[i].value(name, "(missing)"), value) << name;
			EXPECT_EQ(lines[i].value("key", "(missing)"), "k-K");
			EXPECT_EQ(lines[i].size(), c.rows[i].size() + 1);
		}
		blob_buf_free(&buf);
	}
}

} // namespace
