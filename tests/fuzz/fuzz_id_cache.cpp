// Arbitrary file contents as an ID cache file through ds_read_id_cache and
// ds_init_id_cache. Invariants: outputs untouched on failure, values decoded
// big-endian on success, bytes after the 16th never changed, a file too short
// to read never repaired.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "progress/id_cache.h"
#include "tests/support/test_host.h"

namespace {

const uint64_t current_db = 0x1ff;

std::vector<uint8_t> contents(const std::string &path)
{
	std::vector<uint8_t> out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	// An int, so that EOF stays distinct from the byte 0xFF.
	int c;
	while ((c = fgetc(f)) != EOF)
		out.push_back(static_cast<uint8_t>(c));
	fclose(f);
	return out;
}

// Needs 8 readable bytes, so callers rule out files below 16 first. The bytes 00 00 00 00 00 00 01
// ff give 0x1ff.
uint64_t be(const uint8_t *p)
{
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v = v << 8 | p[i];
	return v;
}

[[noreturn]] void violated(const char *what)
{
	fprintf(stderr, "invariant violated: %s\n", what);
	abort();
}

const std::string &cache_path()
{
	// Made once per process and reused by each run. mkdtemp replaces the X's in place, so dir has
	// to be a writable array.
	static std::string path = [] {
		char dir[] = "/tmp/wifiscan-fuzz-XXXXXX";
		if (!mkdtemp(dir))
			abort();
		return std::string(dir) + "/cache";
	}();
	return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	const std::string &path = cache_path();
	FILE *f = fopen(path.c_str(), "wb");
	if (size)
		fwrite(data, 1, size, f);
	fclose(f);

	// Two different marker values, so that an output written on failure shows.
	uint64_t db_id = 0x5a5a, last_id = 0xa5a5;
	int read = ds_read_id_cache(path.c_str(), &db_id, &last_id);
	if (size < 16) {
		if (read != 1 || db_id != 0x5a5a || last_id != 0xa5a5)
			violated("a short file read as a record, or outputs changed");
	} else if (read != 0 || db_id != be(data) || last_id != be(data + 8)) {
		violated("the record was not read as stored");
	}

	// Runs after the read, because it may rewrite the file and the read must see the input as
	// given.
	host().clear();
	int init = ds_init_id_cache(path.c_str(), current_db);
	// The size is compared before the bytes from 16 on, so memcmp stays inside after. A record of
	// current_db must be unchanged; any other must become current_db with last ID 0.
	std::vector<uint8_t> after = contents(path);
	if (size < 16) {
		if (init != 1 || after != std::vector<uint8_t>(data, data + size))
			violated("a short file was accepted or changed");
	} else if (init != 0 || after.size() != size ||
		   memcmp(after.data() + 16, data + 16, size - 16) != 0) {
		violated("bytes after the record changed");
	} else if (be(data) == current_db) {
		if (memcmp(after.data(), data, 16) != 0)
			violated("the file of the current database changed");
	} else if (be(after.data()) != current_db || be(after.data() + 8) != 0) {
		violated("another database's file was not reset");
	}
	unlink(path.c_str());
	return 0;
}
