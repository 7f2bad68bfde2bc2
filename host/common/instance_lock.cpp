#include "host/common/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ds_host {

namespace {

pid_t read_pid(int fd)
{
	char text[32] = {};
	ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
	return n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
}

/* The note "sending to TARGET", a line after the failure's. */
std::string read_target(int fd)
{
	char text[2048] = {};
	ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
	std::string content(text, n > 0 ? static_cast<size_t>(n) : 0);
	size_t at = content.find("\nsending to ");
	if (at == std::string::npos)
		return {};
	at += 12;
	return content.substr(at, content.find('\n', at) - at);
}

/* The note "held by its rate of N rows/s", a line after the others. */
long read_held_by_rate(int fd)
{
	char text[2048] = {};
	ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
	std::string content(text, n > 0 ? static_cast<size_t>(n) : 0);
	static const char mark[] = "\nheld by its rate of ";
	size_t at = content.find(mark);
	return at == std::string::npos
		       ? 0
		       : std::strtol(content.c_str() + at + sizeof(mark) - 1, nullptr, 10);
}

/* The second line: "failing since SECONDS: TEXT". */
void read_failure(int fd, int64_t *since, std::string *failure)
{
	char text[1024] = {};
	ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
	std::string content(text, n > 0 ? static_cast<size_t>(n) : 0);
	size_t line = content.find('\n');
	static const char mark[] = "failing since ";
	if (line == std::string::npos || content.compare(line + 1, sizeof(mark) - 1, mark) != 0)
		return;
	char *end = nullptr;
	*since = std::strtoll(content.c_str() + line + sizeof(mark), &end, 10);
	std::string rest(end);
	if (rest.rfind(": ", 0) == 0)
		rest.erase(0, 2);
	*failure = rest.substr(0, rest.find('\n'));
}

} // namespace

bool instance_lock::take(const std::string &path, pid_t *holder, std::string *error)
{
	*holder = 0;
	/* never through a link: the PID written into it would replace whatever it names */
	owned_fd file(
		open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
	int fd = file.get();
	if (!file) {
		*error = errno == ELOOP ? "the lock file " + path +
						  " is a symbolic link; remove it (ds-host writes "
						  "its process ID into the lock file)"
					: "cannot open the lock file " + path + ": " +
						  std::strerror(errno);
		return false;
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		*error = "the lock file " + path + " is not a regular file; remove it";
		return false;
	}
	/* ds-host status holds the lock shared for a moment: a start then waits for it */
	int locked;
	for (int tries = 0;
	     (locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK && tries < 50;
	     tries++)
		usleep(20000);
	if (locked != 0) {
		int saved = errno;
		*holder = read_pid(fd);
		if (saved != EWOULDBLOCK) {
			*error = "cannot lock " + path + ": " + std::strerror(saved);
			*holder = -1;
		}
		return false;
	}
	/* it notes failures, whose texts may name more than others should read */
	fchmod(fd, 0600);
	std::string pid = std::to_string(getpid()) + "\n";
	if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
		/* the lock holds all the same; only the message of a refused host lacks the ID */
	}
	fd_ = std::move(file); /* held for the host's life; the file stays for the next host */
	return true;
}

void instance_lock::note_failure(int64_t since, const std::string &text)
{
	failing_since_ = since;
	failure_ = text;
	write_notes();
}

void instance_lock::note_target(const std::string &target)
{
	target_ = target;
	write_notes();
}

void instance_lock::note_held_by_rate(long rows_per_second)
{
	held_by_rate_ = rows_per_second;
	write_notes();
}

void instance_lock::write_notes()
{
	if (!fd_)
		return;
	std::string content = std::to_string(getpid()) + "\n";
	if (failing_since_ > 0) /* one line, cut: the text is no secret (URLs are shown without) */
		content += "failing since " + std::to_string(failing_since_) + ": " +
			   failure_.substr(0, 900) + "\n";
	if (!target_.empty())
		content += "sending to " + target_.substr(0, 900) + "\n";
	if (held_by_rate_ > 0)
		content += "held by its rate of " + std::to_string(held_by_rate_) + " rows/s\n";
	if (content == written_)
		return; /* a retry that changed nothing: a reader never finds it half written */
	written_ = content;
	/* written over, then cut to its length: the lock's inode is what is
	 * locked, so no rename; the file never reads empty, its PID line first */
	if (pwrite(fd_.get(), content.data(), content.size(), 0) < 0 ||
	    ftruncate(fd_.get(), static_cast<off_t>(content.size())) != 0) {
		/* status then lacks the note; the lock holds all the same */
	}
}

pid_t lock_holder(const std::string &path, int64_t *failing_since, std::string *failure,
		  std::string *target, long *held_by_rate)
{
	/* what is no regular file is no lock of ours, and may block a read */
	owned_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
	int fd = file.get();
	struct stat st;
	if (!file || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	pid_t holder = 0;
	if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
		holder = read_pid(fd) > 0 ? read_pid(fd) : -1;
		if (failing_since && failure)
			read_failure(fd, failing_since, failure);
		if (target)
			*target = read_target(fd);
		if (held_by_rate)
			*held_by_rate = read_held_by_rate(fd);
	} else {
		flock(fd, LOCK_UN);
	}
	return holder;
}

} // namespace ds_host
