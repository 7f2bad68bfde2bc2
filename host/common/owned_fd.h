// A file descriptor that closes itself: every early return closes what it holds.
#pragma once

#include <unistd.h>

namespace ds_host {

class owned_fd {
public:
	owned_fd() = default;
	explicit owned_fd(int fd) : fd_(fd) {}
	~owned_fd() { reset(); }
	owned_fd(owned_fd &&other) noexcept : fd_(other.release()) {}
	owned_fd &operator=(owned_fd &&other) noexcept
	{
		reset(other.release());
		return *this;
	}
	owned_fd(const owned_fd &) = delete;
	owned_fd &operator=(const owned_fd &) = delete;

	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = fd;
	}
	// Closes now; false when close reports an error (for a file written
	// to: what it held may not have reached it).
	bool close()
	{
		int fd = release();
		return fd < 0 || ::close(fd) == 0;
	}

private:
	int fd_ = -1;
};

} // namespace ds_host
