#include "tests/support/fixtures.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <utility>

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, so the pattern
// is copied into a writable buffer with its own terminator.
temp_dir::temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string pattern = std::string(base && *base ? base : "/tmp") + "/wifiscan-test-XXXXXX";
	std::vector<char> name(pattern.begin(), pattern.end());
	name.push_back('\0');
	if (!mkdtemp(name.data()))
		abort();
	path_ = name.data();
}

temp_dir::~temp_dir()
{
	std::string command = "rm -rf '" + path_ + "'";
	if (system(command.c_str()) != 0)
		fprintf(stderr, "could not remove %s\n", path_.c_str());
}

// The folder must not exist yet, as mkdir fails on an existing one. The mount is tried only after
// mkdir succeeds, so errno belongs to the step that failed.
small_tmpfs::small_tmpfs(std::string path) : path_(std::move(path))
{
	if (mkdir(path_.c_str(), 0755) != 0 ||
	    mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") != 0)
		error_ = strerror(errno);
	else
		mounted_ = true;
}

// MNT_DETACH lets the unmount go through even while a file on it is still open. The empty folder
// stays behind.
small_tmpfs::~small_tmpfs()
{
	if (mounted_)
		umount2(path_.c_str(), MNT_DETACH);
}

void small_tmpfs::fill() const
{
	int fd = open(file("filler").c_str(), O_WRONLY | O_CREAT, 0644);
	char block[4096] = {};
	// A short write still counts as progress; the loop ends only when nothing more is accepted.
	while (write(fd, block, sizeof(block)) > 0) {
	}
	while (write(fd, block, 1) > 0) { /* the last bytes of a block */
	}
	close(fd);
}

// A missing file reads as empty, so use file_exists to tell the two apart.
bytes read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &content)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(content.data()),
		  static_cast<std::streamsize>(content.size()));
	ASSERT_TRUE(out.good()) << path;
}

bool file_exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// Fills from the last byte backwards: 0x0102 becomes six zero bytes, then 01 and 02.
bytes be64(uint64_t value)
{
	bytes out(8);
	for (int i = 7; i >= 0; i--, value >>= 8)
		out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
	return out;
}

bytes concat(const bytes &a, const bytes &b)
{
	bytes out = a;
	out.insert(out.end(), b.begin(), b.end());
	return out;
}

// Takes two digits at a time and ignores an odd last one, so "abc" gives the single byte 0xab.
bytes from_hex(const std::string &hex)
{
	bytes out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
	return out;
}

std::string to_hex(const uint8_t *data, size_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < size; i++) {
		out += digits[data[i] >> 4];
		out += digits[data[i] & 15];
	}
	return out;
}

void run_sql(const std::string &path, const std::string &sql)
{
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
	char *error = nullptr;
	int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
	// Does not return on failure, so the error text is still freed and the database closed.
	EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
	sqlite3_free(error);
	sqlite3_close(db);
}

// Returns -1 when /proc cannot be read.
int open_fd_count()
{
	int count = 0;
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return -1;
	while (struct dirent *entry = readdir(dir))
		if (entry->d_name[0] != '.')
			count++;
	closedir(dir);
	return count - 1; /* the directory's own descriptor */
}

value_list::value_list() { blob_buf_init(&buf_, 0); }

value_list::~value_list() { blob_buf_free(&buf_); }

// Values are added without a name, as list elements. Each adder also raises count_, because a
// plug-in option takes the count separately from the list.
value_list &value_list::text(const char *value)
{
	blobmsg_add_string(&buf_, nullptr, value);
	count_++;
	return *this;
}

// The cast keeps the bit pattern, so -1 is stored as 0xffff; the wider integers work the same way.
value_list &value_list::int16(int16_t value)
{
	blobmsg_add_u16(&buf_, nullptr, static_cast<uint16_t>(value));
	count_++;
	return *this;
}

value_list &value_list::int32(int32_t value)
{
	blobmsg_add_u32(&buf_, nullptr, static_cast<uint32_t>(value));
	count_++;
	return *this;
}

value_list &value_list::int64(int64_t value)
{
	blobmsg_add_u64(&buf_, nullptr, static_cast<uint64_t>(value));
	count_++;
	return *this;
}

value_list &value_list::real(double value)
{
	blobmsg_add_double(&buf_, nullptr, value);
	count_++;
	return *this;
}

value_list &value_list::boolean(bool value)
{
	blobmsg_add_u8(&buf_, nullptr, value ? 1 : 0);
	count_++;
	return *this;
}
