#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "host/common/file_checks.h"
#include "host/common/owned_fd.h"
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

/* Every open here is non-blocking, and what was opened is looked at on the
 * descriptor: a FIFO put at a path after a look at the path would
 * otherwise hold the host in open() until a process came to its other end. */
constexpr int no_wait = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

/* A regular file at path opened to read, the one st describes; none else. */
owned_fd open_same_file(const std::string &path, const struct stat &st)
{
	owned_fd fd(open(path.c_str(), O_RDONLY | no_wait));
	struct stat now;
	if (fd && (fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
		   now.st_ino != st.st_ino))
		fd.reset();
	return fd;
}

/*
 * Appends each batch to a file. A regular file is synced before the batch
 * counts as delivered (and its directory, when the file is new): that is
 * local disk, done within begin. For a pipe, a terminal or a device a
 * complete write is the delivery, written as it takes it, from the host's
 * loop.
 *
 * A host killed during a write leaves part of a line that was never
 * confirmed. Before each append the host notes where it starts in a small
 * file beside the output (".NAME.ds-host"), and removes the note once the
 * batch is synced, the removal synced too (the directory) before the batch
 * counts as delivered; a note found at the next delivery says which bytes
 * are the host's own unconfirmed ones, and only those are cut. What the file
 * held before is never cut: a last line without its newline gets one.
 */
class file_output : public output {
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
		owned_fd fd(open(path_.c_str(), O_RDONLY | no_wait));
		struct stat st;
		if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
			return {}; /* none yet (the first delivery's open creates it), or no file */
		return lock(std::move(fd), st);
	}

	void begin(const std::string &line, const std::string &) override
	{
		outcome_.clear();
		stream_.reset();
		bool created = false;
		owned_fd fd = open_output(&created);
		if (!fd) {
			int error = errno;
			return finish(delivery_result::failed(
				error == ENXIO && is_fifo(path_)
					? "no process reads the pipe " + path_
					: error_text("cannot open " + path_, error)));
		}
		struct stat st;
		if (fstat(fd.get(), &st) != 0)
			return finish(delivery_result::failed(
				error_text("cannot examine " + path_, errno)));
		if (!S_ISREG(st.st_mode))
			return start_stream(std::move(fd), line, S_ISFIFO(st.st_mode));
		std::string refused;
		if (!lock_) { /* none at the start: ours to lock, unless another host made it too */
			owned_fd locking(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
			refused = locking ? lock(std::move(locking), st) : std::string();
		}
		if (!refused.empty())
			return finish(delivery_result::failed(refused));
		delivery_result result = append(fd.get(), st, line, created);
		if (!fd.close() && result.delivered())
			result = delivery_result::failed(
				error_text("cannot write a batch to " + path_, errno));
		finish(std::move(result));
	}

	bool take_result(delivery_result *result) override { return outcome_.take(result); }

	/* A stream: room in it while the batch is not all written, then the
	 * reader leaving (POLLERR) and a look at what it left unread, soon
	 * (a reader that keeps up empties a pipe within microseconds) and
	 * then less often: nothing signals an empty pipe. */
	void add_waits(const output_waits &waits) override
	{
		if (!stream_)
			return;
		if (written_ < line_.size()) {
			waits.want(stream_.get(), POLLOUT);
			return;
		}
		waits.want(stream_.get(), 0);
		waits.by(next_look_);
	}

	void advance(const struct pollfd *fds, size_t count) override
	{
		if (!stream_)
			return;
		short revents = 0;
		for (size_t i = 0; i < count; i++)
			if (fds[i].fd == stream_.get())
				revents |= fds[i].revents;
		if (written_ < line_.size())
			write_stream();
		else
			look_at_reader((revents & POLLERR) != 0);
	}

	void abandon() override
	{
		if (!stream_)
			return;
		stream_.reset();
		finish(stopped_during_delivery());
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

	/* The lock of the file st describes, through fd: shared with the
	 * instances of this host that hold it, refused when another process does. */
	std::string lock(owned_fd fd, const struct stat &st)
	{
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
		if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
			return "the output file " + path_ +
			       " is appended to by another process; one writer per file";
		lock_ = std::make_shared<held_lock>(held_lock{st.st_dev, st.st_ino, std::move(fd)});
		locks.push_back(lock_);
		return {};
	}

	static bool is_fifo(const std::string &path)
	{
		struct stat st;
		return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
	}

	/*
	 * For writing only, and never waiting: a pipe without a reader fails
	 * (at the open, ENXIO, or with EPIPE) instead of taking the batch into
	 * a buffer of our own. *created when this open made the file.
	 */
	owned_fd open_output(bool *created) const
	{
		const int flags = O_WRONLY | O_APPEND | no_wait;
		owned_fd fd(open(path_.c_str(), flags));
		if (!fd && errno == ENOENT) {
			fd.reset(open(path_.c_str(), flags | O_CREAT | O_EXCL, 0644));
			*created = static_cast<bool>(fd);
			if (!fd && errno == EEXIST) /* made by another meanwhile */
				fd.reset(open(path_.c_str(), flags));
		}
		return fd;
	}

	/*
	 * A FIFO, a terminal or a device. A batch in a pipe counts as delivered
	 * once its reader has read it all; a reader that leaves first fails the
	 * delivery.
	 */
	void start_stream(owned_fd fd, const std::string &line, bool fifo)
	{
		stream_ = std::move(fd);
		line_ = line;
		written_ = 0;
		fifo_ = fifo;
		looks_ = 0;
		write_stream();
	}

	void write_stream()
	{
		while (written_ < line_.size()) {
			ssize_t n = write(stream_.get(), line_.data() + written_,
					  line_.size() - written_);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && errno == EAGAIN)
				return; /* when there is room */
			if (n <= 0)
				return end_stream(delivery_result::failed(error_text(
					"cannot write a batch to " + path_, n < 0 ? errno : EIO)));
			written_ += static_cast<size_t>(n);
		}
		if (!fifo_)
			return end_stream({});
		look_at_reader(false);
	}

	void look_at_reader(bool reader_left)
	{
		int unread = 0;
		if (ioctl(stream_.get(), FIONREAD, &unread) != 0 || unread == 0)
			return end_stream({});
		if (reader_left)
			return end_stream(delivery_result::failed(
				"the reader of " + path_ + " left before it read the batch"));
		looks_++;
		next_look_ = output_clock::now() + std::chrono::milliseconds(looks_ <= 10 ? 1 : 10);
	}

	void end_stream(delivery_result result)
	{
		stream_.reset();
		line_.clear();
		finish(std::move(result));
	}

	void finish(delivery_result result) { outcome_.set(std::move(result)); }

	delivery_result append(int fd, const struct stat &st, const std::string &line, bool created)
	{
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
		if (size > 0) { /* read through a descriptor of its own: ours only writes */
			owned_fd reading = open_same_file(path_, st);
			if (reading && pread(reading.get(), &last, 1, size - 1) == 1 &&
			    last != '\n')
				text = "\n"; /* not ours: never cut, only ended */
		}
		text += line;
		bool noted_now = write_note(size, st);
		if (!write_all(fd, text) || fsync(fd) != 0)
			return delivery_result::failed(
				error_text("cannot write a batch to " + path_, errno));
		/* the note's removal is made to last before the delivery counts:
		 * a note that outlived the commit (a power cut) would have the
		 * next delivery cut a committed batch */
		bool removed = unlink(note_path_.c_str()) == 0;
		if (!removed && noted_now)
			return delivery_result::failed(
				error_text("cannot remove the note " + note_path_, errno));
		if ((created || removed) && !sync_directory(directory_))
			return delivery_result::failed(
				error_text("cannot sync the directory of " + path_, errno));
		return {};
	}

	/* The offset where an unconfirmed append of ours began, or -1. */
	off_t read_note(const struct stat &st) const
	{
		owned_fd fd(open(note_path_.c_str(), O_RDONLY | no_wait));
		struct stat note;
		if (!fd || fstat(fd.get(), &note) != 0 || !S_ISREG(note.st_mode))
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
	 * ended by a newline, and nothing is lost. Whether the note is there. */
	bool write_note(off_t offset, const struct stat &st) const
	{
		owned_fd fd(open(note_path_.c_str(), O_WRONLY | O_CREAT | no_wait, 0644));
		struct stat note;
		if (!fd || fstat(fd.get(), &note) != 0 || !S_ISREG(note.st_mode) ||
		    ftruncate(fd.get(), 0) != 0)
			return false;
		char text[96];
		int n = std::snprintf(text, sizeof(text), "pending %lld %llu %llu\n",
				      static_cast<long long>(offset),
				      static_cast<unsigned long long>(st.st_dev),
				      static_cast<unsigned long long>(st.st_ino));
		(void)!write(fd.get(), text, static_cast<size_t>(n));
		return true;
	}

	std::string path_;
	std::string directory_;
	std::string note_path_;
	std::shared_ptr<held_lock> lock_; /* the file's lock, shared by its writers */
	/* a delivery to a stream under way */
	owned_fd stream_;
	std::string line_;
	size_t written_ = 0;
	bool fifo_ = false;
	int looks_ = 0; /* at what the reader left unread */
	output_clock::time_point next_look_{};
	delivery_outcome outcome_;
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
	nullptr,
	nullptr,
	nullptr,
};

} // namespace ds_host
