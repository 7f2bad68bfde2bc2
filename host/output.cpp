/*
 * Converts a plug-in's batch from blob attributes to one line of JSON, and delivers such lines to
 * standard output, a file or a shell command. The conversion recurses: value_of handles one
 * attribute and container_of the members of a table or array. The three outputs share one
 * contract, deliver returning 0 for a delivered batch and another number for a failed one. They
 * are reached through the make functions at the end.
 */
#include "host/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/blob_api.h"
#include "platform/norv_logger.h"

namespace ds_host {

using nlohmann::ordered_json;

namespace {

// Declared ahead because value_of and container_of call each other, once per level of nesting.
ordered_json value_of(const blob_attr *attr);

/* The root is a bare attribute, the rest blobmsg ones: the blobmsg accessors
 * take either. */
ordered_json container_of(const blob_attr *attr, int type)
{
	// Chosen before the loop, so that an empty table gives {} and an empty array [] instead of
	// null.
	ordered_json out =
		type == BLOBMSG_TYPE_TABLE ? ordered_json::object() : ordered_json::array();
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blobmsg_for_each_attr(pos, attr, rem)
	{
		// A name that occurs twice keeps its first place and takes the last value.
		if (type == BLOBMSG_TYPE_TABLE)
			out[blobmsg_name(pos)] = value_of(pos);
		else
			out.push_back(value_of(pos));
	}
	return out;
}

/* A number as signed as the plug-in meant it; 0 for a value cut short. */
ordered_json number_of(const blob_attr *attr, int type)
{
	// Indexed by the blobmsg type, whose integers run from INT64 at 4 to INT8 at 7, so only those
	// four types may come here. The check keeps the getters from reading past a short attribute.
	static const size_t sizes[] = {0, 0, 0, 0, 8, 4, 2, 1};
	if (blobmsg_data_len(attr) < sizes[type])
		return 0;
	/* the library's getters take a non-const attribute; they only read it */
	blob_attr *value = const_cast<blob_attr *>(attr);
	switch (type) {
	// The getters return unsigned numbers; the casts bring the sign back, so 0xFFFFFFC4 in 32 bits
	// becomes -60.
	case BLOBMSG_TYPE_INT64: return static_cast<int64_t>(blobmsg_get_u64(value));
	case BLOBMSG_TYPE_INT32: return static_cast<int32_t>(blobmsg_get_u32(value));
	case BLOBMSG_TYPE_INT16: return static_cast<int16_t>(blobmsg_get_u16(value));
	// blobmsg carries booleans as INT8, so any value but 0 becomes true.
	default: return blobmsg_get_u8(value) != 0;
	}
}

ordered_json value_of(const blob_attr *attr)
{
	int type = static_cast<int>(blob_id(attr));
	switch (type) {
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE: return container_of(attr, type);
	case BLOBMSG_TYPE_STRING: {
		const char *text = static_cast<const char *>(blobmsg_data(attr));
		size_t len = blobmsg_data_len(attr);
		// The text ends at its first NUL, or at the attribute's length if it has none, so an
		// unterminated string is not read beyond its data.
		const void *nul = std::memchr(text, '\0', len);
		return std::string(text, nul ? static_cast<const char *>(nul) - text : len);
	}
	case BLOBMSG_TYPE_INT64:
	case BLOBMSG_TYPE_INT32:
	case BLOBMSG_TYPE_INT16:
	case BLOBMSG_TYPE_INT8: return number_of(attr, type);
	case BLOBMSG_TYPE_DOUBLE:
		return blobmsg_data_len(attr) < 8
			       ? 0.0
			       : blobmsg_get_double(const_cast<blob_attr *>(attr));
	// An unknown type becomes null, which keeps the member's name or the element's place.
	default: return nullptr;
	}
}

// A write may take only part of the text, so the loop goes on from what was taken. An interrupted
// write is repeated; a return of 0 counts as failure, or the loop might never end.
bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

class stdout_output : public output {
public:
	int deliver(const std::string &line) override
	{
		// Without the flush a batch could sit in the stdio buffer and be reported as delivered
		// before any write had failed.
		if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
		    std::fflush(stdout) != 0) {
			_log(NORV_LOG_ERROR,
			     "ds-host: cannot write a batch to standard output: %s\n",
			     std::strerror(errno));
			return 1;
		}
		return 0;
	}
	std::string describe() const override { return "standard output"; }
};

/* A host killed during a write, or a write cut short by a full disk, leaves
 * part of a line that was never confirmed: cut the file back to its last
 * newline, so that the batch offered again starts a line of its own. */
bool drop_torn_tail(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	off_t end = st.st_size;
	char buffer[4096];
	while (end > 0) {
		// Searches backwards in blocks of up to 4096 bytes. In a file of 10000 bytes with its last
		// newline at offset 9000, the first block starts at 5904, i stops at 3097, and 5904 + 3097
		// = 9001 bytes are kept.
		off_t start = end > static_cast<off_t>(sizeof(buffer))
				      ? end - static_cast<off_t>(sizeof(buffer))
				      : 0;
		ssize_t n = pread(fd, buffer, static_cast<size_t>(end - start), start);
		if (n != end - start)
			return false;
		for (ssize_t i = n; i > 0; i--) {
			if (buffer[i - 1] == '\n') {
				off_t keep = start + i;
				return keep == st.st_size || ftruncate(fd, keep) == 0;
			}
		}
		end = start;
	}
	// No newline anywhere: the whole content is one torn line and goes.
	return st.st_size == 0 || ftruncate(fd, 0) == 0;
}

class file_output : public output {
public:
	explicit file_output(std::string path) : path_(std::move(path)) {}
	int deliver(const std::string &line) override
	{
		// Opened anew for each batch, so a file renamed in between is replaced by a new one.
		// Reading is needed by drop_torn_tail, and O_APPEND puts the line at the end that is left
		// after the cut.
		int fd = open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0) {
			_log(NORV_LOG_ERROR, "ds-host: cannot open %s: %s\n", path_.c_str(),
			     std::strerror(errno));
			return 1;
		}
		// The order matters: cut, write, then sync, each only if the one before worked. 0 is
		// returned only after the sync.
		bool ok = drop_torn_tail(fd) && write_all(fd, line) && fsync(fd) == 0;
		// Saved now because close may change errno before the message is made.
		int error = errno;
		// close stands first so that it runs even when a step before it failed.
		ok = (close(fd) == 0) && ok;
		if (!ok) {
			_log(NORV_LOG_ERROR, "ds-host: cannot write a batch to %s: %s\n",
			     path_.c_str(), std::strerror(error));
			return 1;
		}
		return 0;
	}
	std::string describe() const override { return path_; }

private:
	std::string path_;
};

class exec_output : public output {
public:
	explicit exec_output(std::string command) : command_(std::move(command)) {}
	int deliver(const std::string &line) override
	{
		int pipe_fds[2];
		// Close-on-exec drops the child's copies of both ends. If the command kept the writing
		// end, it would never see its input end.
		if (pipe2(pipe_fds, O_CLOEXEC) != 0)
			return fail("pipe");
		pid_t pid = fork();
		if (pid < 0) {
			close(pipe_fds[0]);
			close(pipe_fds[1]);
			return fail("fork");
		}
		if (pid == 0) {
			dup2(pipe_fds[0], 0);
			dup2(2, 1); /* standard output stays the batches' own */
			execl("/bin/sh", "sh", "-c", command_.c_str(),
			      static_cast<char *>(nullptr));
			// Reached only if the exec failed. _exit skips the host's exit handlers and its copied
			// stdio buffers; 127 is also the shell's status for a command not found.
			_exit(127);
		}
		close(pipe_fds[0]);
		write_all(pipe_fds[1], line); /* a command that does not read is its own business */
		// This is the end of the command's input and has to come before the wait: a command that
		// reads to the end would otherwise never exit.
		close(pipe_fds[1]);
		int status = 0;
		while (waitpid(pid, &status, 0) < 0)
			if (errno != EINTR)
				return fail("waitpid");
		if (WIFEXITED(status))
			return WEXITSTATUS(status);
		// The shell's convention for a death by signal: signal 9 gives 137.
		return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
	}
	std::string describe() const override { return "command: " + command_; }

private:
	int fail(const char *what)
	{
		_log(NORV_LOG_ERROR, "ds-host: cannot run '%s' (%s): %s\n", command_.c_str(), what,
		     std::strerror(errno));
		return 1;
	}
	std::string command_;
};

} // namespace

ordered_json blob_to_json(const blob_attr *root) { return value_of(root); }

// Bytes that are not valid UTF-8 are replaced, where dump would throw by default. JSON escapes
// newlines inside strings, so the one added here is the line's only one, as drop_torn_tail needs.
std::string batch_line(const blob_attr *root)
{
	return blob_to_json(root).dump(-1, ' ', false, ordered_json::error_handler_t::replace) +
	       "\n";
}

std::unique_ptr<output> make_stdout_output() { return std::make_unique<stdout_output>(); }

std::unique_ptr<output> make_file_output(const std::string &path)
{
	return std::make_unique<file_output>(path);
}

std::unique_ptr<output> make_exec_output(const std::string &command)
{
	return std::make_unique<exec_output>(command);
}

} // namespace ds_host
