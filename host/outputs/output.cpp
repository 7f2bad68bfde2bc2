#include "host/outputs/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/common/signals.h"

namespace ds_host {

namespace {

std::string error_text(const std::string &what, int error)
{
	return what + ": " + std::strerror(error);
}

class stdout_output : public output {
public:
	delivery_result deliver(const std::string &line) override
	{
		if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
		    std::fflush(stdout) != 0)
			return delivery_result::failed(
				error_text("cannot write a batch to standard output", errno));
		return {};
	}
	std::string describe() const override { return "standard output"; }
};

/* The directory and the last part of a path. */
void split_path(const std::string &path, std::string *directory, std::string *base)
{
	size_t slash = path.rfind('/');
	*directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	*base = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sync_directory(const std::string &directory)
{
	int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = fsync(fd) == 0;
	close(fd);
	return ok;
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
class file_output : public output {
public:
	explicit file_output(std::string path) : path_(std::move(path))
	{
		std::string directory, base;
		split_path(path_, &directory, &base);
		directory_ = directory;
		note_path_ = directory + "/." + base + ".ds-host";
	}

	~file_output() override
	{
		if (lock_fd_ >= 0)
			close(lock_fd_);
	}

	/* One writer per regular file: another host's note and cut would
	 * otherwise take batches this one has synced. Instances of one host
	 * deliver in turn and share the file's lock. */
	std::string claim() override
	{
		struct stat st;
		if (stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			return {}; /* none yet: the first delivery's open creates it */
		for (const claimed_file &c : claimed())
			if (c.device == st.st_dev && c.inode == st.st_ino)
				return {};
		int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return {}; /* the delivery will say why */
		if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
			close(fd);
			return "the output file " + path_ +
			       " is appended to by another process; one writer per file";
		}
		lock_fd_ = fd;
		claimed().push_back({st.st_dev, st.st_ino});
		return {};
	}

	delivery_result deliver(const std::string &line) override
	{
		struct stat st;
		bool existed = stat(path_.c_str(), &st) == 0;
		if (existed && !S_ISREG(st.st_mode))
			return deliver_to_stream(line, st);
		int fd = open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0)
			fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0)
			return delivery_result::failed(error_text("cannot open " + path_, errno));
		std::string refused = lock_fd_ < 0 ? claim() : std::string();
		if (!refused.empty()) { /* made by us and another host at once */
			close(fd);
			return delivery_result::failed(refused);
		}
		delivery_result result = append(fd, line, existed);
		if (close(fd) != 0 && result.status == 0)
			result = delivery_result::failed(
				error_text("cannot write a batch to " + path_, errno));
		return result;
	}
	std::string describe() const override { return path_; }

private:
	struct claimed_file {
		dev_t device;
		ino_t inode;
	};
	static std::vector<claimed_file> &claimed()
	{
		static std::vector<claimed_file> files;
		return files;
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
		int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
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
		close(fd);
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
		int fd = open(note_path_.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return -1;
		char text[96] = {};
		ssize_t n = read(fd, text, sizeof(text) - 1);
		close(fd);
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
		int fd = open(note_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0)
			return;
		char text[96];
		int n = std::snprintf(text, sizeof(text), "pending %lld %llu %llu\n",
				      static_cast<long long>(offset),
				      static_cast<unsigned long long>(st.st_dev),
				      static_cast<unsigned long long>(st.st_ino));
		(void)!write(fd, text, static_cast<size_t>(n));
		close(fd);
	}

	std::string path_;
	std::string directory_;
	std::string note_path_;
	int lock_fd_ = -1;
};

/*
 * Runs a command per batch with the batch on its standard input; exit
 * status 0 is a delivery. The command runs in a process group of its own
 * with the signal dispositions of a new program; one that runs past the
 * time-out, or a host asked to stop, ends it with its whole group.
 */
class exec_output : public output {
public:
	exec_output(std::string command, long timeout_s)
		: command_(std::move(command)), timeout_s_(timeout_s)
	{
	}

	delivery_result deliver(const std::string &line) override
	{
		int pipe_fds[2];
		if (pipe2(pipe_fds, O_CLOEXEC) != 0)
			return fail("pipe");
		drain_child_exits();
		pid_t pid = fork();
		if (pid < 0) {
			int error = errno;
			close(pipe_fds[0]);
			close(pipe_fds[1]);
			errno = error;
			return fail("fork");
		}
		if (pid == 0) {
			setpgid(0, 0);
			reset_signals_in_child();
			dup2(pipe_fds[0], 0);
			dup2(2, 1); /* standard output stays the batches' own */
			execl("/bin/sh", "sh", "-c", command_.c_str(),
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		setpgid(pid, pid); /* also here: the group exists whichever runs first */
		close(pipe_fds[0]);
		fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
		return wait_for(pid, pipe_fds[1], line);
	}
	std::string describe() const override { return "command: " + command_; }

private:
	delivery_result wait_for(pid_t pid, int input, const std::string &line)
	{
		using clock = std::chrono::steady_clock;
		const clock::time_point deadline = clock::now() + std::chrono::seconds(timeout_s_);
		size_t written = 0;
		int status = 0;
		for (;;) {
			pid_t done = waitpid(pid, &status, WNOHANG);
			if (done == pid)
				break;
			if (stop_requested) {
				end_group(pid, input);
				return delivery_result::failed(
					"stopped by a signal during delivery");
			}
			long wait_ms = 1000;
			if (timeout_s_ > 0) {
				auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
						    deadline - clock::now())
						    .count();
				if (left <= 0) {
					kill(-pid, SIGKILL);
					end_group(pid, input);
					return delivery_result::failed(
						"command still running after " +
						std::to_string(timeout_s_) +
						" s (--exec-timeout): killed");
				}
				wait_ms = std::min<long>(wait_ms, left);
			}
			struct pollfd fds[2] = {{child_exit_fd(), POLLIN, 0}, {input, POLLOUT, 0}};
			nfds_t count = input >= 0 ? 2 : 1;
			if (poll(fds, count, static_cast<int>(wait_ms)) > 0) {
				if (fds[0].revents)
					drain_child_exits();
				if (input >= 0 && fds[1].revents)
					feed(&input, line, &written);
			}
		}
		if (input >= 0)
			close(input);
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			return {};
		if (WIFEXITED(status))
			return delivery_result::failed("command exited with status " +
							       std::to_string(WEXITSTATUS(status)),
						       WEXITSTATUS(status));
		int number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
		return delivery_result::failed("command killed by signal " +
						       std::to_string(number) + " (" +
						       strsignal(number) + ")",
					       128 + number);
	}

	/* Writes what the pipe takes now; closes it when all is written or the
	 * command stopped reading (a command that does not read is its own business). */
	static void feed(int *input, const std::string &line, size_t *written)
	{
		while (*written < line.size()) {
			ssize_t n = write(*input, line.data() + *written, line.size() - *written);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && errno == EAGAIN)
				return;
			if (n <= 0)
				break;
			*written += static_cast<size_t>(n);
		}
		close(*input);
		*input = -1;
	}

	/* Terminates the command's group, and kills it if it lingers. */
	static void end_group(pid_t pid, int input)
	{
		if (input >= 0)
			close(input);
		kill(-pid, SIGTERM);
		for (int i = 0; i < 40; i++) {
			if (waitpid(pid, nullptr, WNOHANG) == pid) {
				kill(-pid, SIGKILL); /* what the command started */
				return;
			}
			usleep(25000);
		}
		kill(-pid, SIGKILL);
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
		}
	}

	delivery_result fail(const char *what)
	{
		return delivery_result::failed(
			error_text("cannot run '" + command_ + "' (" + what + ")", errno));
	}

	std::string command_;
	long timeout_s_;
};

std::string no_check(const std::string &) { return {}; }

/* an empty command (an unset variable, say) would "deliver" every batch */
std::string check_command(const std::string &command)
{
	if (command.find_first_not_of(" \t\n") == std::string::npos)
		return "expects a command, got an empty one";
	return {};
}
std::string show_as_is(const std::string &target) { return target; }

std::unique_ptr<output> make_file_output(const std::string &path, const output_settings &)
{
	return std::make_unique<file_output>(path);
}

std::unique_ptr<output> make_exec_output(const std::string &command, const output_settings &s)
{
	return std::make_unique<exec_output>(command, s.exec_timeout_s);
}

std::string show_command(const std::string &command) { return "command: " + command; }

} // namespace

bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		if (stop_requested) { /* a write that blocks ends with the signal */
			errno = EINTR;
			return false;
		}
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

const output_kind output_kinds[] = {
	{"--output-file", "output_file", "PATH",
	 "append each batch to PATH; a regular file is\n"
	 "synced before the batch counts as delivered",
	 make_file_output, no_check, show_as_is},
	{"--exec", "exec", "CMD",
	 "run CMD (with /bin/sh) for each batch, the batch on\n"
	 "its standard input; exit status 0 means delivered\n"
	 "(its own output goes to standard error)",
	 make_exec_output, check_command, show_command},
	{"--http", "http", "URL",
	 "POST each batch to URL (http:// or https://, the\n"
	 "peer verified) over a connection kept across\n"
	 "batches; a 2xx answer means delivered; 408, 429\n"
	 "and 5xx are retried, honouring Retry-After",
	 make_http_output, check_http_url, show_url},
	{"--mqtt", "mqtt", "URL",
	 "publish each batch with QoS 1 to\n"
	 "mqtt://[user@]host[:port]/topic (or mqtts://);\n"
	 "delivered once the broker's PUBACK arrives; the\n"
	 "password from DS_MQTT_PASSWORD or --mqtt-password-file",
	 make_mqtt_output, check_mqtt_url, show_url},
};
const size_t output_kind_count = sizeof(output_kinds) / sizeof(output_kinds[0]);

const output_kind *find_output_by_flag(const std::string &flag)
{
	for (const output_kind &kind : output_kinds)
		if (flag == kind.flag)
			return &kind;
	return nullptr;
}

const output_kind *find_output_by_key(const std::string &key)
{
	for (const output_kind &kind : output_kinds)
		if (key == kind.config_key)
			return &kind;
	return nullptr;
}

std::unique_ptr<output> make_stdout_output() { return std::make_unique<stdout_output>(); }

} // namespace ds_host
