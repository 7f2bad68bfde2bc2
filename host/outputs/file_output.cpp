#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "host/common/file_checks.h"
#include "host/common/owned_fd.h"
#include "host/common/signals.h"
#include "host/outputs/output.h"

namespace ds_host {

namespace {

/* The directory and the last part of a path. */
void split_path(const std::string &path, std::string *directory, std::string *base)
{
	size_t slash = path.rfind('/');
	*directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	*base = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sync_directory(const std::string &directory)
{
	owned_fd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	return fd && fsync(fd.get()) == 0;
}

/*
 * Appends each batch to a file. A regular file is synced before the batch
 * counts as delivered (and its directory, when the file is new); for a pipe,
 * a terminal or a device a complete write is the delivery.
 *
 * A host killed during a write leaves part of a line that was never
 * confirmed. Before each append the host notes where it starts in a small
 * file beside the output (".NAME.ds-host"), and removes the note once the
 * batch is synced; a note found at the next delivery says which bytes are
 * the host's own unconfirmed ones, and only those are cut. What the file
 * held before is never cut: a last line without its newline gets one.
 */
class file_output : public immediate_output {
public:
	explicit file_output(std::string path) : path_(std::move(path))
	{
		std::string directory, base;
		split_path(path_, &directory, &base);
		directory_ = directory;
		note_path_ = directory + "/." + base + ".ds-host";
	}

	/* One writer per regular file: another host's note and cut would
	 * otherwise take batches this one has synced. Instances of one host
	 * deliver in turn and share the file's lock, which is held as long as
	 * one of them writes the file (a reload's successor takes it over). */
	std::string claim() override
	{
		struct stat st;
		if (stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			return {}; /* none yet: the first delivery's open creates it */
		std::vector<std::weak_ptr<held_lock>> &locks = held();
		locks.erase(std::remove_if(locks.begin(), locks.end(),
					   [](const auto &w) { return w.expired(); }),
			    locks.end());
		for (const std::weak_ptr<held_lock> &w : locks)
			if (std::shared_ptr<held_lock> lock = w.lock())
				if (lock->device == st.st_dev && lock->inode == st.st_ino) {
					lock_ = lock;
					return {};
				}
		owned_fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
		if (!fd)
			return {}; /* the delivery will say why */
		if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
			return "the output file " + path_ +
			       " is appended to by another process; one writer per file";
		lock_ = std::make_shared<held_lock>(held_lock{st.st_dev, st.st_ino, std::move(fd)});
		locks.push_back(lock_);
		return {};
	}

	delivery_result deliver(const std::string &line, const std::string &) override
	{
		struct stat st;
		bool existed = stat(path_.c_str(), &st) == 0;
		if (existed && !S_ISREG(st.st_mode))
			return deliver_to_stream(line, st);
		owned_fd fd(open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
		if (!fd)
			fd.reset(open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
				      0644));
		if (!fd)
			return delivery_result::failed(error_text("cannot open " + path_, errno));
		std::string refused = !lock_ ? claim() : std::string();
		if (!refused.empty()) /* made by us and another host at once */
			return delivery_result::failed(refused);
		delivery_result result = append(fd.get(), line, existed);
		if (!fd.close() && result.status == 0)
			result = delivery_result::failed(
				error_text("cannot write a batch to " + path_, errno));
		return result;
	}

private:
	struct held_lock {
		dev_t device;
		ino_t inode;
		owned_fd fd; /* its flock, released when the last writer lets go */
	};
	static std::vector<std::weak_ptr<held_lock>> &held()
	{
		static std::vector<std::weak_ptr<held_lock>> locks;
		return locks;
	}

	/*
	 * A FIFO, a terminal or a device, opened for writing only: a pipe
	 * without a reader fails (at the open, or with EPIPE) instead of taking
	 * the batch into a buffer of our own. A batch in a pipe counts as
	 * delivered once its reader has read it all; a reader that leaves first
	 * fails the delivery.
	 */
	delivery_result deliver_to_stream(const std::string &line, const struct stat &st)
	{
		owned_fd stream(open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
		int fd = stream.get();
		if (!stream)
			return delivery_result::failed(
				errno == ENXIO ? "no process reads the pipe " + path_
					       : error_text("cannot open " + path_, errno));
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
		delivery_result result;
		if (!write_all(fd, line))
			result = delivery_result::failed(
				errno == EINTR
					? "stopped by a signal during delivery"
					: error_text("cannot write a batch to " + path_, errno));
		else if (S_ISFIFO(st.st_mode))
			result = wait_until_read(fd);
		return result;
	}

	delivery_result wait_until_read(int fd)
	{
		/* a reader that keeps up empties the pipe within microseconds: yield
		 * to it first, then look less often (nothing signals an empty pipe) */
		for (int round = 0;; round++) {
			int unread = 0;
			if (ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)
				return {};
			if (stop_requested)
				return delivery_result::failed(
					"stopped by a signal during delivery");
			if (round < 200) {
				sched_yield();
				continue;
			}
			int wait_ms = round < 210 ? 1 : 10;
			struct pollfd pipe_end = {fd, 0, 0}; /* POLLERR: the reader left */
			if (poll(&pipe_end, 1, wait_ms) > 0 && (pipe_end.revents & POLLERR) &&
			    ioctl(fd, FIONREAD, &unread) == 0 && unread > 0)
				return delivery_result::failed("the reader of " + path_ +
							       " left before it read the batch");
		}
	}

	delivery_result append(int fd, const std::string &line, bool existed)
	{
		struct stat st;
		if (fstat(fd, &st) != 0)
			return delivery_result::failed(
				error_text("cannot examine " + path_, errno));
		if (!S_ISREG(st.st_mode)) {
			if (!write_all(fd, line))
				return delivery_result::failed(
					error_text("cannot write a batch to " + path_, errno));
			return {};
		}
		off_t size = st.st_size;
		off_t noted = read_note(st);
		if (noted >= 0 && noted < size) {
			if (ftruncate(fd, noted) != 0)
				return delivery_result::failed(error_text(
					"cannot cut the unconfirmed end of " + path_, errno));
			size = noted;
		}
		std::string text;
		char last = '\n';
		if (size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n')
			text = "\n"; /* not ours: never cut, only ended */
		text += line;
		write_note(size, st);
		if (!write_all(fd, text) || fsync(fd) != 0)
			return delivery_result::failed(
				error_text("cannot write a batch to " + path_, errno));
		if (!existed && !sync_directory(directory_))
			return delivery_result::failed(
				error_text("cannot sync the directory of " + path_, errno));
		unlink(note_path_.c_str());
		return {};
	}

	/* The offset where an unconfirmed append of ours began, or -1. */
	off_t read_note(const struct stat &st) const
	{
		owned_fd fd(open(note_path_.c_str(), O_RDONLY | O_CLOEXEC));
		if (!fd)
			return -1;
		char text[96] = {};
		ssize_t n = read(fd.get(), text, sizeof(text) - 1);
		long long offset = -1;
		unsigned long long device = 0, inode = 0;
		if (n <= 0 ||
		    std::sscanf(text, "pending %lld %llu %llu", &offset, &device, &inode) != 3)
			return -1;
		/* a note about another file of that name says nothing about this one */
		if (device != static_cast<unsigned long long>(st.st_dev) ||
		    inode != static_cast<unsigned long long>(st.st_ino) || offset < 0)
			return -1;
		return static_cast<off_t>(offset);
	}

	/* Without a note (a directory we may not write) a torn line stays,
	 * ended by a newline, and nothing is lost. */
	void write_note(off_t offset, const struct stat &st) const
	{
		owned_fd fd(
			open(note_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
		if (!fd)
			return;
		char text[96];
		int n = std::snprintf(text, sizeof(text), "pending %lld %llu %llu\n",
				      static_cast<long long>(offset),
				      static_cast<unsigned long long>(st.st_dev),
				      static_cast<unsigned long long>(st.st_ino));
		(void)!write(fd.get(), text, static_cast<size_t>(n));
	}

	std::string path_;
	std::string directory_;
	std::string note_path_;
	std::shared_ptr<held_lock> lock_; /* the file's lock, shared by its writers */
};

std::string check_path(const std::string &path)
{
	return path.empty() ? "expects a path, got an empty one" : std::string();
}

std::string show_as_is(const std::string &target) { return target; }

std::string preflight_path(const std::string &path, const setting_values &)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		return "the output file '" + path + "' is a directory";
	std::string why = unwritable_directory(directory_of(path));
	return why.empty() ? why : "output file: " + why;
}

std::unique_ptr<output> make_file_output(const std::string &path, const output_context &)
{
	return std::make_unique<file_output>(path);
}

} // namespace

/* its row in the registry (output.cpp) */
extern const output_kind file_output_kind = {
	"--output-file",
	"output_file",
	"PATH",
	"append each batch to PATH; a regular file is\n"
	"synced before the batch counts as delivered",
	make_file_output,
	check_path,
	show_as_is,
	{nullptr, 0},
	{nullptr, 0},
	output_kind::with_host_flags,
	preflight_path,
	nullptr,
	identity_use::none,
	nullptr,
	false,
};

} // namespace ds_host
