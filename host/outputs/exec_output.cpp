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
 *
 * Nothing here waits for the command: the batch goes into a non-blocking
 * pipe as the command reads it, and its end is seen through the host's
 * child-exit pipe, so that a command that never reads nor ends holds up
 * no other instance.
 */
class exec_output : public output {
public:
	exec_output(std::string command, long timeout_s)
		: command_(std::move(command)), timeout_s_(timeout_s)
	{
	}
	~exec_output() override
	{
		if (pid_ > 0)
			end_group();
	}

	void begin(const std::string &line, const std::string &key) override
	{
		outcome_.clear();
		timed_out_ = false;
		line_ = line;
		written_ = 0;
		int pipe_fds[2];
		if (pipe2(pipe_fds, O_CLOEXEC) != 0)
			return finish(fail("pipe"));
		owned_fd reading(pipe_fds[0]), writing(pipe_fds[1]);
		/* our end only: the command's blocks, as a program expects of its input */
		fcntl(writing.get(), F_SETFL, O_NONBLOCK);
		/* made before the fork */
		std::string key_entry = "DS_BATCH_KEY=" + key;
		std::vector<char *> environment = child_environment(key_entry);
		pid_t pid = fork();
		if (pid < 0)
			return finish(fail("fork")); /* errno is fork's: the pipe closes after */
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
		pid_ = pid;
		input_ = std::move(writing);
		deadline_ = timeout_s_ > 0 ? output_clock::now() + std::chrono::seconds(timeout_s_)
					   : output_clock::time_point::max();
		move_on();
	}

	bool take_result(delivery_result *result) override { return outcome_.take(result); }

	/* The pipe while the batch is not all in it, the end of a child, and
	 * the time-out; without a child-exit pipe (no handler for SIGCHLD),
	 * a look now and then. */
	void add_waits(const output_waits &waits) override
	{
		if (pid_ <= 0)
			return;
		if (input_)
			waits.want(input_.get(), POLLOUT);
		if (child_exit_fd() >= 0)
			waits.want(child_exit_fd(), POLLIN);
		else
			waits.by(output_clock::now() + std::chrono::milliseconds(10));
		if (!timed_out_)
			waits.by(deadline_);
	}

	void advance(const struct pollfd *, size_t) override { move_on(); }

	/* The host stops: the command ends with its group now. */
	void abandon() override
	{
		if (pid_ <= 0)
			return;
		end_group();
		finish(stopped_during_delivery());
	}

private:
	/* Feeds the pipe, reaps the command once it ended, and kills its group
	 * at the time-out; its end after the kill is seen at a later call. */
	void move_on()
	{
		if (pid_ <= 0)
			return;
		if (input_)
			feed();
		int status = 0;
		pid_t done = waitpid(pid_, &status, WNOHANG);
		if (done == pid_ || (done < 0 && errno == ECHILD)) {
			bool lost = done < 0; /* reaped by another: its status is gone */
			pid_ = -1;
			input_.reset();
			if (timed_out_)
				finish(delivery_result::failed("command still running after " +
							       std::to_string(timeout_s_) +
							       " s (--exec-timeout): killed"));
			else if (lost)
				finish(delivery_result::failed(error_text(
					"cannot learn how '" + command_ + "' ended", ECHILD)));
			else
				finish(outcome_of(status));
			return;
		}
		if (!timed_out_ && output_clock::now() >= deadline_) {
			timed_out_ = true;
			input_.reset();
			kill(-pid_, SIGKILL);
		}
	}

	static delivery_result outcome_of(int status)
	{
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			return {};
		if (WIFEXITED(status))
			return exited("command exited with status " +
					      std::to_string(WEXITSTATUS(status)),
				      WEXITSTATUS(status));
		int number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
		return exited("command killed by signal " + std::to_string(number) + " (" +
				      strsignal(number) + ")",
			      128 + number);
	}

	/* the command's exit status goes to the plug-in */
	static delivery_result exited(std::string why, int exit_status)
	{
		delivery_result failed = delivery_result::failed(std::move(why));
		failed.exit_status = exit_status;
		return failed;
	}

	/* Writes what the pipe takes now; closes it when all is written or the
	 * command stopped reading (a command that does not read is its own business). */
	void feed()
	{
		while (written_ < line_.size()) {
			ssize_t n = write(input_.get(), line_.data() + written_,
					  line_.size() - written_);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && errno == EAGAIN)
				return;
			if (n <= 0)
				break;
			written_ += static_cast<size_t>(n);
		}
		input_.reset();
	}

	/* Terminates the command's group, and kills it if it lingers: the
	 * host stops, and may wait that long. */
	void end_group()
	{
		input_.reset();
		pid_t pid = pid_;
		pid_ = -1;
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

	void finish(delivery_result result) { outcome_.set(std::move(result)); }

	delivery_result fail(const char *what)
	{
		return delivery_result::failed(
			error_text("cannot run '" + command_ + "' (" + what + ")", errno));
	}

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

	std::string command_;
	long timeout_s_;
	pid_t pid_ = -1; /* the command of the delivery under way, until reaped */
	owned_fd input_; /* its standard input, while the batch is not all in it */
	std::string line_;
	size_t written_ = 0;
	output_clock::time_point deadline_{};
	bool timed_out_ = false; /* killed at the time-out, not yet reaped */
	delivery_outcome outcome_;
};

/* an empty command (an unset variable, say) would "deliver" every batch */
std::string check_command(const std::string &command)
{
	if (command.find_first_not_of(" \t\n") == std::string::npos)
		return "expects a command, got an empty one";
	return {};
}

std::string show_command(const std::string &command) { return "command: " + command; }

const flag exec_settings_rows[] = {
	{"--exec-timeout", nullptr, "S", "60",
	 field<&setting_values::exec, &exec_settings::timeout_s>(), 0, 86400, "seconds", nullptr,
	 "a command of --exec still running after S seconds is\n"
	 "killed with its process group, and the delivery failed\n"
	 "(default: {default}; 0: no limit)",
	 0, output_setting},
};

std::unique_ptr<output> make_exec_output(const std::string &command, const output_context &context)
{
	return std::make_unique<exec_output>(command, context.settings.exec.timeout_s);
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
	list_of(exec_settings_rows),
	{nullptr, 0},
	output_kind::with_host_flags,
	nullptr,
	nullptr,
	identity_use::none,
	nullptr,
	false,
	nullptr,
	nullptr,
	nullptr,
};

} // namespace ds_host
