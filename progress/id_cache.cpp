/*
 * The ID cache file. A write counts as done only once the C library has
 * handed it to the operating system: a buffered write whose flush fails
 * (a full file system) is a failed write, or a delivery position would be
 * reported as stored while it was lost.
 *
 * A whole file is never truncated in place: a process killed, or a power
 * cut, between the truncation and the write would leave a short file that
 * every later start-up refuses. It is written beside its path, synced, and
 * renamed over it. The in-place updates (8 or 16 bytes over an existing
 * record) are one write each and leave a whole record either way.
 */
#include "progress/id_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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

/* Where a replacement of path lands: the path itself, or the file its
 * symbolic links lead to (a router keeping its progress on flash links the
 * cache file there), so that the link stays a link. False when the name is
 * too long; a loop of links is left to the open to report. */
[[nodiscard]] bool replacement_target(const char *path, char (&target)[PATH_MAX])
{
	if (strlen(path) >= sizeof(target))
		return false;
	strcpy(target, path);
	for (int hops = 0; hops < 40; hops++) {
		struct stat st;
		if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode))
			return true;
		char link[PATH_MAX];
		ssize_t length = readlink(target, link, sizeof(link) - 1);
		if (length < 0)
			return true;
		link[length] = '\0';
		const char *slash = strrchr(target, '/');
		size_t keep =
			link[0] == '/' || !slash ? 0 : static_cast<size_t>(slash - target) + 1;
		if (keep + static_cast<size_t>(length) >= sizeof(target))
			return false;
		memcpy(target + keep, link, static_cast<size_t>(length) + 1);
	}
	return true;
}

/* The temporary file beside target: ".NAME.tmp", which no cache file name
 * (the plug-in's "wifiscan_NAME") and no host lock (".NAME.lock") can be. */
[[nodiscard]] bool temporary_beside(const char *target, char (&temporary)[PATH_MAX])
{
	const char *slash = strrchr(target, '/');
	int directory = slash ? static_cast<int>(slash - target) + 1 : 0;
	int length = snprintf(temporary, sizeof(temporary), "%.*s.%s.tmp", directory, target,
			      target + directory);
	return length > 0 && static_cast<size_t>(length) < sizeof(temporary);
}

/* Makes a rename in the directory of target survive a power cut. */
void sync_directory_of(const char *target)
{
	const char *slash = strrchr(target, '/');
	char directory[PATH_MAX];
	if (!slash)
		strcpy(directory, ".");
	else
		snprintf(directory, sizeof(directory), "%.*s",
			 slash == target ? 1 : static_cast<int>(slash - target), target);
	int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
}

/* Opens a new, empty temporary file for writing, with the mode fopen would
 * give a new file (0666 less the umask), or the mode and owner of the file
 * it replaces, as a truncation would have kept them. */
[[nodiscard]] owned_file create_temporary(const char *temporary, const struct stat *replaced)
{
	unlink(temporary); /* left by a process killed before its rename */
	int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (fd < 0)
		return owned_file();
	if (replaced) {
		if (replaced->st_uid != geteuid() || replaced->st_gid != getegid())
			(void)!fchown(fd, replaced->st_uid, replaced->st_gid);
		fchmod(fd, replaced->st_mode & 07777);
	}
	owned_file file(fdopen(fd, "wb"));
	if (!file) {
		int error = errno;
		close(fd);
		unlink(temporary);
		errno = error;
	}
	return file;
}

/* The record written in place of the whole file: what a file that is no
 * regular file (a device) takes, since a rename would replace the node. */
int write_in_place(const char *path, uint64_t db_id, uint64_t last_id)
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
	char target[PATH_MAX];
	char temporary[PATH_MAX];
	if (!replacement_target(path, target) || !temporary_beside(target, temporary)) {
		_log(NORV_LOG_ERROR, "Failed to open file '%s': %s\n", path,
		     strerror(ENAMETOOLONG));
		return 1;
	}
	struct stat replaced;
	bool exists = stat(target, &replaced) == 0;
	if (exists && !S_ISREG(replaced.st_mode))
		return write_in_place(path, db_id, last_id);
	owned_file file = create_temporary(temporary, exists ? &replaced : nullptr);
	if (!file) {
		_log(NORV_LOG_ERROR, "Failed to open file '%s': %s\n", path, strerror(errno));
		return 1;
	}
	if (write_cache_record(file.get(), db_id, last_id) != 0 || fsync(fileno(file.get())) != 0 ||
	    !close_written(file) || rename(temporary, target) != 0) {
		_log(NORV_LOG_ERROR, "Failed to write last sent id to file %s\n", path);
		file.reset();
		unlink(temporary);
		return 1;
	}
	sync_directory_of(target);
	return 0;
}

extern "C" int ds_update_id_cache(const char *path, int32_t last_id)
{
	owned_file file(fopen(path, "r+b"));
	if (!file) {
		_log(NORV_LOG_ERROR, "Failed to open file '%s': %s\n", path, strerror(errno));
		return 1;
	}
	/* a FIFO at the path cannot seek: the ID would go into the pipe */
	unsigned char bytes[id_size];
	encode_be64(bytes, static_cast<uint64_t>(static_cast<int64_t>(last_id)));
	if (fseek(file.get(), last_id_offset, SEEK_SET) != 0 ||
	    fwrite(bytes, id_size, 1, file.get()) < 1 || fflush(file.get()) != 0 ||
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
	owned_file file(fopen(path, "r+b"));
	if (!file) {
		int error = errno;
		if (error == ENOENT) {
			_log(NORV_LOG_NOTICE, "Cache file '%s' does not exist. Creating.\n", path);
			return ds_write_id_cache(path, db_id, 0);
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
	if (fseek(file.get(), 0, SEEK_SET) != 0 || write_cache_record(file.get(), db_id, 0) != 0 ||
	    !close_written(file)) {
		_log(NORV_LOG_ERROR, "Failed to write last sent id to file %s\n", path);
		return 1;
	}
	return 0;
}
