// The host's signals: SIGINT and SIGTERM ask it to stop, SIGHUP to read its
// configuration again (but for the hang-up of the terminal it was started
// in, which stops it), SIGCHLD wakes a wait for a command, SIGPIPE is
// ignored (a closed output is an error).
#pragma once

#include <signal.h>

namespace ds_host {

// 0, or the number of the signal that asked the host to stop.
extern volatile sig_atomic_t stop_requested;
// SIGHUP came: the configuration is to be read again.
extern volatile sig_atomic_t reload_requested;
// The SIGHUP was the hang-up of the terminal the host was started in (it
// had a controlling terminal, and SIGHUP was not ignored, as nohup does):
// sent by the kernel, or once the terminal was gone (a shell passing the
// hang-up on to its jobs). stop_requested is then SIGHUP.
extern volatile sig_atomic_t terminal_hung_up;

// Holds SIGINT, SIGTERM and SIGHUP back until their handlers are in place
// (install_signal_handlers) or the command needs none (let_signals_through):
// a SIGHUP a moment after the start would end the host otherwise. The
// first thing main does.
void hold_signals();
void let_signals_through();

// The handlers installed, and the held signals let through to them.
void install_signal_handlers();

// Readable once SIGINT, SIGTERM or SIGHUP came: a wait over it ends at once,
// even for a signal that came just before the wait began. Drain it with
// drain_wakes().
int wake_fd();
void drain_wakes();

// Readable when a child may have ended; drain it with drain_child_exits().
int child_exit_fd();
void drain_child_exits();

// In a forked child before exec: every disposition and the mask as a new
// program expects them (the host ignores SIGPIPE and catches others).
void reset_signals_in_child();

} // namespace ds_host
