/* The ID cache file: every state before a call, the bytes after it, the messages. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

/* A FIFO at the path takes no record: an update cannot seek there, fails, and
 * puts nothing into the pipe; init refuses it before it opens it. */
TEST(IdCache, FifoInPlaceOfTheFileTakesNothing)
{
	temp_dir dir;
	std::string path = dir.file("wifiscan_1");
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	/* a reader, so that whatever is written stays in the pipe to be seen */
	int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0) << std::strerror(errno);
	host().clear();
	EXPECT_EQ(ds_update_id_cache(path.c_str(), 42), 1);
	EXPECT_EQ(logged(), with_path({{4, "Failed to write last sent id to file %p\n"}}, path));
	host().clear();
	EXPECT_EQ(ds_init_id_cache(path.c_str(), D), 1);
	EXPECT_EQ(logged(),
		  with_path({{4, "Failed to open file '%p': a FIFO, not a file\n"}}, path));
	/* nothing buffered and no writer left: the end of the pipe */
	char byte;
	EXPECT_EQ(read(reader, &byte, 1), 0) << "the pipe holds what was written";
	close(reader);
}

/* The names in a directory, sorted: what a replacement leaves beside its file. */
std::vector<std::string> names_in(const std::string &directory)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(directory.c_str())) {
		while (dirent *e = readdir(d))
			if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

mode_t mode_of(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

/* The whole file is replaced through a file beside it and a rename: a kill
 * at any moment leaves the old record or the new one, never a short file.
 * What a truncation kept, the replacement keeps: links stay links, an
 * existing file its mode, a new one fopen's. */
TEST(IdCache, ReplacementKeepsLinksModesAndLeavesNothingBeside)
{
	const bytes written = from_hex("00000000000001ff000000000000002a");
	temp_dir dir;
	ASSERT_EQ(mkdir(dir.file("flash").c_str(), 0755), 0);
	struct link_case {
		const char *name;
		const char *link; /* the cache path's link, or nullptr for none */
		const char *target;
		bool target_exists;
	};
	const link_case cases[] = {
		{"a plain file", nullptr, "wifiscan_plain", true},
		{"an absolute link to an existing file", "wifiscan_abs", "flash/abs", true},
		{"a relative link to an existing file", "wifiscan_rel", "flash/rel", true},
		{"a link to a file not made yet", "wifiscan_dangling", "flash/dangling", false},
		{"a link to a link", "wifiscan_chain", "flash/chain", true},
	};
	for (const link_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string target = dir.file(c.target);
		if (c.target_exists) {
			write_file(target, record(other, 9));
			ASSERT_EQ(chmod(target.c_str(), 0640), 0);
		}
		std::string path = target;
		if (c.link) {
			path = dir.file(c.link);
			std::string to = std::string(c.name).find("relative") != std::string::npos
						 ? std::string(c.target)
						 : target;
			if (std::string(c.name) == "a link to a link") {
				std::string middle = dir.file("flash/middle");
				ASSERT_EQ(symlink("chain", middle.c_str()), 0);
				to = middle;
			}
			ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0);
		}
		host().clear();
		ASSERT_EQ(ds_write_id_cache(path.c_str(), 511, 42), 0);
		EXPECT_EQ(logged(), messages{});
		EXPECT_EQ(read_file(target), written);
		struct stat st;
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		EXPECT_EQ(S_ISLNK(st.st_mode), c.link != nullptr) << "a link stays a link";
		mode_t umask_now = umask(0);
		umask(umask_now);
		EXPECT_EQ(mode_of(target), c.target_exists ? 0640 : 0666 & ~umask_now);
	}
	EXPECT_EQ(names_in(dir.file("flash")),
		  (std::vector<std::string>{"abs", "chain", "dangling", "middle", "rel"}))
		<< "no temporary file left beside";
}

/* A temporary file that a killed process left is no obstacle, and a failed
 * write (a full file system) leaves neither a temporary file nor a short
 * cache file, whatever was there before. */
TEST(IdCache, ReplacementAfterAKillAndOnAFullFileSystem)
{
	temp_dir dir;
	std::string path = dir.file("wifiscan_1");
	write_file(dir.file(".wifiscan_1.tmp"), bytes{1, 2, 3});
	write_file(path, record(other, 9));
	ASSERT_EQ(ds_write_id_cache(path.c_str(), D, 5), 0);
	EXPECT_EQ(read_file(path), record(D, 5));
	EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"wifiscan_1"});

	/* a full file system: a real one, so that the replacement's own write fails */
	small_tmpfs tmpfs(dir.file("tmpfs"));
	if (!tmpfs.mounted())
		GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs.error() << "); needs root";
	std::string full = tmpfs.file("wifiscan_1");
	write_file(full, record(D, 5));
	tmpfs.fill();
	host().clear();
	EXPECT_EQ(ds_write_id_cache(full.c_str(), D, 6), 1);
	EXPECT_EQ(logged(), with_path({{4, "Failed to update ID cache\n"},
				       {4, "Failed to write last sent id to file %p\n"}},
				      full));
	EXPECT_EQ(read_file(full), record(D, 5)) << "the older record stays whole";
	EXPECT_EQ(names_in(dir.file("tmpfs")), (std::vector<std::string>{"filler", "wifiscan_1"}));
}

} // namespace
