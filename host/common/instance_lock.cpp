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

} // namespace

bool instance_lock::take(const std::string &path, pid_t *holder, std::string *error)
{
	*holder = 0;
	/* never through a link: the PID written into it would replace whatever it names */
	owned_fd file(
		open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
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
	std::string pid = std::to_string(getpid()) + "\n";
	if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
		/* the lock holds all the same; only the message of a refused host lacks the ID */
	}
	fd_ = std::move(file); /* held for the host's life; the file stays for the next host */
	return true;
}

pid_t lock_holder(const std::string &path)
{
	/* what is no regular file is no lock of ours, and may block a read */
	owned_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
	int fd = file.get();
	struct stat st;
	if (!file || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	pid_t holder = 0;
	if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
		holder = read_pid(fd) > 0 ? read_pid(fd) : -1;
	else
		flock(fd, LOCK_UN);
	return holder;
}

} // namespace ds_host
