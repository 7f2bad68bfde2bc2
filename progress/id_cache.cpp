/*
 * The ID cache file. A write counts as done only once the C library has
 * handed it to the operating system: a buffered write whose flush fails
 * (a full file system) is a failed write, or a delivery position would be
 * reported as stored while it was lost.
 */
#include "progress/id_cache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/norv_logger.h"
#include "util/owned.h"

namespace {

constexpr size_t id_size = 8;
constexpr long last_id_offset = 8;

void encode_be64(unsigned char *bytes, uint64_t value)
{
	for (int i = 7; i >= 0; i--) {
		bytes[i] = static_cast<unsigned char>(value);
		value >>= 8;
	}
}

uint64_t decode_be64(const unsigned char *bytes)
{
	uint64_t value = 0;
	for (int i = 0; i < 8; i++)
		value = (value << 8) | bytes[i];
	return value;
}

/* Closes a file that was written; false when the close reports a lost write. */
[[nodiscard]] bool close_written(owned_file &file) { return fclose(file.release()) == 0; }

/* A creation that failed (a full file system) may leave an empty or short
 * file, which every later start-up would refuse: remove it, so that the next
 * one creates the file again. The path named no file before, so whatever it
 * leads to now (through a link, too) is what the creation made. */
void remove_failed_creation(const char *path)
{
	char *created = realpath(path, nullptr);
	unlink(created ? created : path);
	free(created);
}

} // namespace

int write_cache_record(FILE *file, uint64_t db_id, uint64_t last_id)
{
	unsigned char record[2 * id_size];
	encode_be64(record, db_id);
	encode_be64(record + id_size, last_id);
	if (fwrite(record, id_size, 2, file) < 2 || fflush(file) != 0) {
		_log(NORV_LOG_ERROR, "Failed to update ID cache\n");
		return 1;
	}
	return 0;
}

int read_cache_record(FILE *file, uint64_t *db_id, uint64_t *last_id)
{
	unsigned char record[2 * id_size];
	if (fread(record, id_size, 2, file) < 2) {
		_log(NORV_LOG_ERROR, "Failed to read last sent id from file\n");
		return 1;
	}
	*db_id = decode_be64(record);
	*last_id = decode_be64(record + id_size);
	return 0;
}

extern "C" int ds_read_id_cache(const char *path, uint64_t *db_id, uint64_t *last_id)
{
	owned_file file(fopen(path, "r"));
	if (!file) {
		_log(NORV_LOG_ERROR, "Failed to open file %s: %s\n", path, strerror(errno));
		return 1;
	}
	if (read_cache_record(file.get(), db_id, last_id) != 0) {
		_log(NORV_LOG_ERROR, "Failed to read last sent id from file '%s'\n", path);
		return 1;
	}
	return 0;
}

extern "C" int ds_write_id_cache(const char *path, uint64_t db_id, uint64_t last_id)
{
	owned_file file(fopen(path, "wb"));
	if (!file) {
		_log(NORV_LOG_ERROR, "Failed to open file '%s': %s\n", path, strerror(errno));
		return 1;
	}
	if (write_cache_record(file.get(), db_id, last_id) != 0 || !close_written(file)) {
		_log(NORV_LOG_ERROR, "Failed to write last sent id to file %s\n", path);
		return 1;
	}
	return 0;
}

extern "C" int ds_update_id_cache(const char *path, int32_t last_id)
{
	owned_file file(fopen(path, "rw+b"));
	if (!file) {
		_log(NORV_LOG_ERROR, "Failed to open file '%s': %s\n", path, strerror(errno));
		return 1;
	}
	fseek(file.get(), last_id_offset, SEEK_SET);
	unsigned char bytes[id_size];
	encode_be64(bytes, static_cast<uint64_t>(static_cast<int64_t>(last_id)));
	if (fwrite(bytes, id_size, 1, file.get()) < 1 || fflush(file.get()) != 0 ||
	    !close_written(file)) {
		_log(NORV_LOG_ERROR, "Failed to write last sent id to file %s\n", path);
		return 1;
	}
	return 0;
}

extern "C" int ds_init_id_cache(const char *path, uint64_t db_id)
{
	/* a FIFO would block the open until a writer came; a link to a
	 * regular file (progress kept on flash) is followed */
	struct stat st;
	if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
		_log(NORV_LOG_ERROR, "Failed to open file '%s': %s\n", path, "a FIFO, not a file");
		return 1;
	}
	owned_file file(fopen(path, "rw+b"));
	if (!file) {
		int error = errno;
		if (error == ENOENT) {
			_log(NORV_LOG_NOTICE, "Cache file '%s' does not exist. Creating.\n", path);
			int result = ds_write_id_cache(path, db_id, 0);
			if (result != 0)
				remove_failed_creation(path);
			return result;
		}
		_log(NORV_LOG_ERROR, "Failed to open file '%s': %s\n", path, strerror(error));
		return 1;
	}
	uint64_t stored_db_id = 0;
	uint64_t stored_last_id = 0;
	if (read_cache_record(file.get(), &stored_db_id, &stored_last_id) != 0) {
		_log(NORV_LOG_ERROR, "Failed to read last sent id from file '%s'\n", path);
		return 1;
	}
	if (stored_db_id == db_id)
		return 0;
	_log(NORV_LOG_NOTICE, "Database file has been modified. Fixing cache file '%s'\n", path);
	fseek(file.get(), 0, SEEK_SET);
	if (write_cache_record(file.get(), db_id, 0) != 0 || !close_written(file)) {
		_log(NORV_LOG_ERROR, "Failed to write last sent id to file %s\n", path);
		return 1;
	}
	return 0;
}
