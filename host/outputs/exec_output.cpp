#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "host/common/owned_fd.h"
#include "host/common/signals.h"
#include "host/outputs/output.h"

namespace ds_host {

namespace {

/*
 * Runs a command per batch with the batch on its standard input; exit
 * status 0 is a delivery. The command runs in a process group of its own
 * with the signal dispositions of a new program; one that runs past the
 * time-out, or a host asked to stop, ends it with its whole group.
 */
class exec_output : public immediate_output {
public:
	exec_output(std::string command, long timeout_s)
		: command_(std::move(command)), timeout_s_(timeout_s)
	{
	}

	delivery_result deliver(const std::string &line, const std::string &key) override
	{
		int pipe_fds[2];
		if (pipe2(pipe_fds, O_CLOEXEC) != 0)
			return fail("pipe");
		owned_fd reading(pipe_fds[0]), writing(pipe_fds[1]);
		drain_child_exits();
		/* made before the fork */
		std::string key_entry = "DS_BATCH_KEY=" + key;
		std::vector<char *> environment = child_environment(key_entry);
		pid_t pid = fork();
		if (pid < 0)
			return fail("fork"); /* errno is fork's: the pipe closes after */
		if (pid == 0) {
			setpgid(0, 0);
			reset_signals_in_child();
			dup2(reading.get(), 0);
			dup2(2, 1); /* standard output stays the batches' own */
			close_above_standard_streams();
			execle("/bin/sh", "sh", "-c", command_.c_str(),
			       static_cast<char *>(nullptr), environment.data());
			_exit(127);
		}
		setpgid(pid, pid); /* also here: the group exists whichever runs first */
		reading.reset();
		fcntl(writing.get(), F_SETFL, O_NONBLOCK);
		return wait_for(pid, std::move(writing), line);
	}

private:
	/* The host's environment less its own secrets: a command needs none of
	 * them, and one that logs its environment would show them. */
	static std::vector<char *> child_environment(std::string &key_entry)
	{
		static const char *const secrets[] = {"DS_MQTT_PASSWORD=", "DS_BATCH_KEY="};
		std::vector<char *> kept;
		for (char **entry = environ; *entry; entry++)
			if (std::none_of(std::begin(secrets), std::end(secrets),
					 [entry](const char *secret) {
						 return std::strncmp(*entry, secret,
								     std::strlen(secret)) == 0;
					 }))
				kept.push_back(*entry);
		kept.push_back(key_entry.data()); /* the batch's key, never the host's own */
		kept.push_back(nullptr);
		return kept;
	}

	/* In the child, before exec: no descriptor of the host's (another
	 * instance's connection to its broker, a lock) reaches the command,
	 * whether or not its opener marked it close-on-exec. */
	static void close_above_standard_streams()
	{
#ifdef SYS_close_range
		if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
			return;
#endif
		long most = sysconf(_SC_OPEN_MAX);
		for (long fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); fd++)
			close(static_cast<int>(fd));
	}

	delivery_result wait_for(pid_t pid, owned_fd input, const std::string &line)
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
			struct pollfd fds[2] = {{child_exit_fd(), POLLIN, 0},
						{input.get(), POLLOUT, 0}};
			nfds_t count = input ? 2 : 1;
			if (poll(fds, count, static_cast<int>(wait_ms)) > 0) {
				if (fds[0].revents)
					drain_child_exits();
				if (input && fds[1].revents)
					feed(&input, line, &written);
			}
		}
		input.reset();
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
	static void feed(owned_fd *input, const std::string &line, size_t *written)
	{
		while (*written < line.size()) {
			ssize_t n =
				write(input->get(), line.data() + *written, line.size() - *written);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && errno == EAGAIN)
				return;
			if (n <= 0)
				break;
			*written += static_cast<size_t>(n);
		}
		input->reset();
	}

	/* Terminates the command's group, and kills it if it lingers. */
	static void end_group(pid_t pid, owned_fd &input)
	{
		input.reset();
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

/* an empty command (an unset variable, say) would "deliver" every batch */
std::string check_command(const std::string &command)
{
	if (command.find_first_not_of(" \t\n") == std::string::npos)
		return "expects a command, got an empty one";
	return {};
}

std::string show_command(const std::string &command) { return "command: " + command; }

const flag exec_settings[] = {
	{"--exec-timeout", nullptr, "S", "60", flag_kind::number, 0, 86400, "seconds", nullptr,
	 "a command of --exec still running after S seconds is\n"
	 "killed with its process group, and the delivery failed\n"
	 "(default: {default}; 0: no limit)",
	 0, output_setting},
};
const flag &exec_timeout = exec_settings[0];

std::unique_ptr<output> make_exec_output(const std::string &command, const output_context &context)
{
	return std::make_unique<exec_output>(command, context.settings.number(exec_timeout));
}

} // namespace

/* its row in the registry (output.cpp) */
extern const output_kind exec_output_kind = {
	"--exec",
	"exec",
	"CMD",
	"run CMD (with /bin/sh) for each batch, the batch on\n"
	"its standard input; exit status 0 means delivered\n"
	"(its own output goes to standard error)",
	make_exec_output,
	check_command,
	show_command,
	list_of(exec_settings),
	{nullptr, 0},
	output_kind::with_host_flags,
	nullptr,
	nullptr,
	identity_use::none,
	nullptr,
	false,
};

} // namespace ds_host
