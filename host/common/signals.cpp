#include "host/common/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ds_host {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reload_requested = 0;
volatile sig_atomic_t terminal_hung_up = 0;

namespace {

int child_pipe[2] = {-1, -1};
int wake_pipe[2] = {-1, -1};

void wake()
{
	// The handler may run between a failed call and the reading of its errno.
	int saved = errno;
	char byte = 0;
	(void)!write(wake_pipe[1], &byte, 1); /* full pipe: a wake-up is pending anyway */
	errno = saved;
}

void on_stop(int signal_number)
{
	stop_requested = signal_number;
	wake();
}

/* Started in a terminal's session: the host had a controlling terminal,
 * and SIGHUP was not ignored (nohup) */
bool in_terminal_session = false;

bool controlling_terminal_gone()
{
	int saved = errno;
	int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	bool gone = fd < 0 && errno == ENXIO;
	if (fd >= 0)
		close(fd);
	errno = saved;
	return gone;
}

/* The kernel's SIGHUP is the terminal's hang-up; a shell passes its own on
 * to its jobs, by then the terminal is gone. Any other asks for a reload. */
void on_hangup(int, siginfo_t *info, void *)
{
	if (in_terminal_session && (info->si_code == SI_KERNEL || controlling_terminal_gone())) {
		terminal_hung_up = 1;
		stop_requested = SIGHUP;
	} else {
		reload_requested = 1;
	}
	wake();
}

void on_child(int)
{
	int saved = errno;
	char byte = 0;
	(void)!write(child_pipe[1], &byte, 1); /* full pipe: a wake-up is pending anyway */
	errno = saved;
}

} // namespace

namespace {

sigset_t held_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	return set;
}

} // namespace

void hold_signals()
{
	sigset_t set = held_signals();
	sigprocmask(SIG_BLOCK, &set, nullptr);
}

void let_signals_through()
{
	sigset_t set = held_signals();
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void install_signal_handlers()
{
	if (child_pipe[0] < 0 && pipe2(child_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
		child_pipe[0] = child_pipe[1] = -1;
	if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
		wake_pipe[0] = wake_pipe[1] = -1;
	signal(SIGPIPE, SIG_IGN);
	struct sigaction before {};
	sigaction(SIGHUP, nullptr, &before);
	int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	in_terminal_session = terminal >= 0 && before.sa_handler != SIG_IGN;
	if (terminal >= 0)
		close(terminal);
	struct sigaction action {};
	action.sa_handler = on_stop; /* no SA_RESTART: a wait returns at once */
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGTERM, &action, nullptr);
	/* a delivery goes on: its waits restart, and the reload comes between runs */
	struct sigaction hangup {};
	hangup.sa_sigaction = on_hangup;
	hangup.sa_flags = SA_RESTART | SA_SIGINFO;
	sigaction(SIGHUP, &hangup, nullptr);
	action.sa_handler = on_child;
	action.sa_flags = SA_NOCLDSTOP;
	sigaction(SIGCHLD, &action, nullptr);
	let_signals_through();
}

int wake_fd() { return wake_pipe[0]; }

void drain_wakes()
{
	char bytes[64];
	while (wake_pipe[0] >= 0 && read(wake_pipe[0], bytes, sizeof(bytes)) > 0) {
	}
}

int child_exit_fd() { return child_pipe[0]; }

void drain_child_exits()
{
	char bytes[64];
	while (child_pipe[0] >= 0 && read(child_pipe[0], bytes, sizeof(bytes)) > 0) {
	}
}

void reset_signals_in_child()
{
	struct sigaction action {};
	action.sa_handler = SIG_DFL;
	// Done before the mask is opened, or a pending signal would run the host's handler. exec by
	// itself would leave an ignored signal ignored.
	for (int number = 1; number < NSIG; number++)
		if (number != SIGKILL && number != SIGSTOP)
			sigaction(number, &action, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace ds_host
