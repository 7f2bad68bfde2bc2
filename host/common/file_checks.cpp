#include "host/common/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ds_host {

std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	// A slash at 0 keeps one character: "/a" gives "/", not an empty text.
	return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

bool sync_directory(const std::string &directory)
{
	int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool synced = fsync(fd) == 0;
	int saved = errno;
	close(fd);
	errno = saved;
	return synced;
}

std::string unwritable_directory(const std::string &directory)
{
	struct stat st;
	if (stat(directory.c_str(), &st) != 0)
		return "the directory '" + directory + "' does not exist";
	if (!S_ISDIR(st.st_mode))
		return "'" + directory + "' is not a directory";
	// Creating an entry needs search permission (X_OK) as well as write.
	if (access(directory.c_str(), W_OK | X_OK) != 0)
		return "the directory '" + directory + "' is not writable: " + std::strerror(errno);
	return {};
}

} // namespace ds_host
