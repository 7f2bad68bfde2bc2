/* The ID cache file: every state before a call, the bytes after it, the messages. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "progress/id_cache.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_host.h"

namespace {

constexpr uint64_t D = 511;        /* the database now in use */
constexpr uint64_t other = 0x1234; /* another database */
const std::string enoent = "No such file or directory";

bytes record(uint64_t db_id, uint64_t last_id) { return concat(be64(db_id), be64(last_id)); }

using messages = std::vector<std::pair<int, std::string>>;

messages logged()
{
	messages out;
	for (const log_entry &e : host().log)
		out.emplace_back(e.level, e.text);
	return out;
}

/* Replaces every "%p" with the path. */
messages with_path(messages list, const std::string &path)
{
	for (auto &m : list)
		for (size_t at; (at = m.second.find("%p")) != std::string::npos;)
			m.second.replace(at, 2, path);
	return list;
}

const std::string read_failed = "Failed to read last sent id from file\n";
const std::string read_failed_path = "Failed to read last sent id from file '%p'\n";

struct cache_case {
	const char *name;
	std::optional<bytes> before; /* nullopt: no file */
	std::function<int(const char *)> call;
	std::optional<bytes> after; /* nullopt: no file */
	messages expected;
	int result;
};

TEST(IdCache, StateTable)
{
	const bytes tail = {0xde, 0xad, 0xbe, 0xef};
	const bytes full_record = record(D, 7);
	const bytes short_file(full_record.begin(), full_record.begin() + 15);
	auto init = [](const char *p) { return ds_init_id_cache(p, D); };
	auto read = [](const char *p) {
		uint64_t a = 0, b = 0;
		return ds_read_id_cache(p, &a, &b);
	};
	auto update = [](int32_t id) {
		return [id](const char *p) { return ds_update_id_cache(p, id); };
	};
	auto write = [](const char *p) { return ds_write_id_cache(p, 511, 42); };
	const cache_case cases[] = {
		{"init creates a missing file",
		 std::nullopt,
		 init,
		 record(D, 0),
		 {{1, "Cache file '%p' does not exist. Creating.\n"}},
		 0},
		{"init keeps the same database", record(D, 500), init, record(D, 500), {}, 0},
		{"init resets another database",
		 record(other, 500),
		 init,
		 record(D, 0),
		 {{1, "Database file has been modified. Fixing cache file '%p'\n"}},
		 0},
		{"init reset keeps a longer tail",
		 concat(record(other, 9), tail),
		 init,
		 concat(record(D, 0), tail),
		 {{1, "Database file has been modified. Fixing cache file '%p'\n"}},
		 0},
		{"init on an empty file",
		 bytes{},
		 init,
		 bytes{},
		 {{4, read_failed}, {4, read_failed_path}},
		 1},
		{"init on 15 bytes",
		 short_file,
		 init,
		 short_file,
		 {{4, read_failed}, {4, read_failed_path}},
		 1},
		{"read of an empty file",
		 bytes{},
		 read,
		 bytes{},
		 {{4, read_failed}, {4, read_failed_path}},
		 1},
		{"read of 15 bytes",
		 short_file,
		 read,
		 short_file,
		 {{4, read_failed}, {4, read_failed_path}},
		 1},
		{"read of a missing file",
		 std::nullopt,
		 read,
		 std::nullopt,
		 {{4, "Failed to open file %p: " + enoent + "\n"}},
		 1},
		{"read of 20 bytes",
		 concat(record(D, 3), tail),
		 read,
		 concat(record(D, 3), tail),
		 {},
		 0},
		{"update in place",
		 record(D, 7),
		 update(42),
		 from_hex("00000000000001ff000000000000002a"),
		 {},
		 0},
		{"update with -1",
		 record(D, 7),
		 update(-1),
		 concat(be64(D), bytes(8, 0xff)),
		 {},
		 0},
		{"update keeps a tail",
		 concat(record(D, 7), tail),
		 update(8),
		 concat(record(D, 8), tail),
		 {},
		 0},
		{"update of a 3-byte file",
		 bytes{1, 2, 3},
		 update(42),
		 from_hex("0102030000000000000000000000002a"),
		 {},
		 0},
		{"update of a missing file",
		 std::nullopt,
		 update(42),
		 std::nullopt,
		 {{4, "Failed to open file '%p': " + enoent + "\n"}},
		 1},
		{"write replaces 20 bytes",
		 concat(record(other, 9), tail),
		 write,
		 from_hex("00000000000001ff000000000000002a"),
		 {},
		 0},
		{"write creates",
		 std::nullopt,
		 write,
		 from_hex("00000000000001ff000000000000002a"),
		 {},
		 0},
	};
	for (const cache_case &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir dir;
		std::string path = dir.file("wifiscan_1");
		if (c.before)
			write_file(path, *c.before);
		host().clear();
		int fds = open_fd_count();
		EXPECT_EQ(c.call(path.c_str()), c.result);
		EXPECT_EQ(open_fd_count(), fds) << "file left open";
		EXPECT_EQ(logged(), with_path(c.expected, path));
		ASSERT_EQ(file_exists(path), c.after.has_value());
		if (c.after) {
			bytes content = read_file(path);
			EXPECT_EQ(to_hex(content.data(), content.size()),
				  to_hex(c.after->data(), c.after->size()));
		}
	}
}

TEST(IdCache, ReadYieldsStoredValuesOrLeavesOutputs)
{
	temp_dir dir;
	std::string path = dir.file("cache");
	write_file(path, concat(record(0xfedcba9876543210ull, 0xffffffffffffffffull), bytes{9, 9}));
	uint64_t db_id = 1, last_id = 2;
	EXPECT_EQ(ds_read_id_cache(path.c_str(), &db_id, &last_id), 0);
	EXPECT_EQ(db_id, 0xfedcba9876543210ull);
	EXPECT_EQ(last_id, 0xffffffffffffffffull);

	for (const bytes &content : {bytes{}, bytes(15, 0x11)}) {
		write_file(path, content);
		db_id = 77;
		last_id = 88;
		EXPECT_EQ(ds_read_id_cache(path.c_str(), &db_id, &last_id), 1);
		EXPECT_EQ(db_id, 77u);
		EXPECT_EQ(last_id, 88u);
	}
	db_id = 77;
	EXPECT_EQ(ds_read_id_cache(dir.file("absent").c_str(), &db_id, &last_id), 1);
	EXPECT_EQ(db_id, 77u);
}

TEST(IdCache, CreatedFileReadsBack)
{
	temp_dir dir;
	std::string path = dir.file("cache");
	ASSERT_EQ(ds_init_id_cache(path.c_str(), D), 0);
	uint64_t db_id = 0, last_id = 99;
	ASSERT_EQ(ds_read_id_cache(path.c_str(), &db_id, &last_id), 0);
	EXPECT_EQ(db_id, D);
	EXPECT_EQ(last_id, 0u);
}

TEST(IdCache, MissingDirectory)
{
	temp_dir dir;
	std::string path = dir.file("no-such-dir/wifiscan_1");
	host().clear();
	EXPECT_EQ(ds_init_id_cache(path.c_str(), D), 1);
	EXPECT_EQ(logged(), with_path({{1, "Cache file '%p' does not exist. Creating.\n"},
				       {4, "Failed to open file '%p': " + enoent + "\n"}},
				      path));
	EXPECT_FALSE(file_exists(dir.file("no-such-dir")));
}

TEST(IdCache, DirectoryInPlaceOfTheFile)
{
	temp_dir dir;
	std::string path = dir.file("wifiscan_1");
	ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
	const std::string eisdir = "Is a directory";
	host().clear();
	EXPECT_EQ(ds_init_id_cache(path.c_str(), D), 1);
	EXPECT_EQ(logged(), with_path({{4, "Failed to open file '%p': " + eisdir + "\n"}}, path));
	host().clear();
	EXPECT_EQ(ds_update_id_cache(path.c_str(), 5), 1);
	EXPECT_EQ(logged(), with_path({{4, "Failed to open file '%p': " + eisdir + "\n"}}, path));
	host().clear();
	EXPECT_EQ(ds_write_id_cache(path.c_str(), D, 5), 1);
	EXPECT_EQ(logged(), with_path({{4, "Failed to open file '%p': " + eisdir + "\n"}}, path));
	host().clear();
	uint64_t a = 3, b = 4;
	EXPECT_EQ(ds_read_id_cache(path.c_str(), &a, &b), 1);
	EXPECT_EQ(a, 3u);
	EXPECT_EQ(b, 4u);
}

/* A buffered write whose flush fails is a failed write, not a success. */
TEST(IdCache, FullFileSystemIsAFailedWrite)
{
	const char *full = "/dev/full";
	host().clear();
	EXPECT_EQ(ds_write_id_cache(full, D, 42), 1);
	EXPECT_EQ(logged(), with_path({{4, "Failed to update ID cache\n"},
				       {4, "Failed to write last sent id to file %p\n"}},
				      full));
	host().clear();
	EXPECT_EQ(ds_update_id_cache(full, 42), 1);
	EXPECT_EQ(logged(), with_path({{4, "Failed to write last sent id to file %p\n"}}, full));
	/* /dev/full reads as zeros: database ID 0 differs, so init resets, and that fails */
	host().clear();
	EXPECT_EQ(ds_init_id_cache(full, D), 1);
	EXPECT_EQ(logged(),
		  with_path({{1, "Database file has been modified. Fixing cache file '%p'\n"},
			     {4, "Failed to update ID cache\n"},
			     {4, "Failed to write last sent id to file %p\n"}},
			    full));
}

} // namespace
