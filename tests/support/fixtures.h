/* Small fixtures the tests make for themselves. */
#ifndef FIXTURES_H
#define FIXTURES_H

#include <sqlite3.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/blob_api.h"

/* A fresh directory, removed with everything in it at the end. */
class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string &path);
// A file's bytes as text ("" for none).
std::string read_text(const std::string &path);
void write_file(const std::string &path, const bytes &content);
bool file_exists(const std::string &path);
bytes be64(uint64_t value);
bytes concat(const bytes &a, const bytes &b);
bytes from_hex(const std::string &hex);
std::string to_hex(const uint8_t *data, size_t size);

/* Runs SQL on a new or existing database file; fails the test on an error. */
void run_sql(const std::string &path, const std::string &sql);

/* Number of open file descriptors of this process. */
int open_fd_count();

/* A real file system that fills up: a tmpfs of 64 KiB mounted at a new
 * folder of that path for the object's life (it needs root; mounted() says
 * whether it could be, error why not), which fill() fills to its last byte
 * with a file named "filler". */
class small_tmpfs {
public:
	explicit small_tmpfs(std::string path);
	~small_tmpfs();
	small_tmpfs(const small_tmpfs &) = delete;
	small_tmpfs &operator=(const small_tmpfs &) = delete;
	bool mounted() const { return mounted_; }
	const std::string &error() const { return error_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }
	void fill() const;

private:
	std::string path_;
	bool mounted_ = false;
	std::string error_;
};

/* A configured value list as the host stores it: a headerless list attribute. */
class value_list {
public:
	value_list();
	~value_list();
	value_list(const value_list &) = delete;
	value_list &operator=(const value_list &) = delete;
	value_list &text(const char *value);
	value_list &int16(int16_t value);
	value_list &int32(int32_t value);
	value_list &int64(int64_t value);
	value_list &real(double value);
	value_list &boolean(bool value);
	blob_attr *attr() { return buf_.head; }
	int count() const { return count_; }

private:
	blob_buf buf_{};
	int count_ = 0;
};

#endif
