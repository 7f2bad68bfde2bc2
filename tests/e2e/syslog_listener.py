"""Runs a command in a mount namespace of its own whose /dev is a fresh
tmpfs (with /dev/null, zero, random and urandom) and whose /dev/log is a socket this script reads:
what the command sends to syslog, without touching the machine's /dev.
Prints each datagram on a line of its own, then the command's exit status
and its standard error.

--no-socket: no /dev/log at all, as on a machine without a syslog daemon.
--terminate-on TEXT: SIGTERM to the command once its standard error holds TEXT.
The socket is read only once the command ended: until then the daemon is one
that does not read, as a hung or stopped one.

Usage (as root): unshare -m --propagation private python3 syslog_listener.py
                 [--no-socket] [--terminate-on TEXT] COMMAND..."""

import json
import os
import socket
import stat
import subprocess
import sys


def main():
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev"], check=True)
    for name, minor in (("null", 3), ("zero", 5), ("random", 8), ("urandom", 9)):
        os.mknod(f"/dev/{name}", 0o666 | stat.S_IFCHR, os.makedev(1, minor))
    args = sys.argv[1:]
    bind, terminate_on = True, None
    while args and args[0].startswith("--"):
        if args[0] == "--no-socket":
            bind, args = False, args[1:]
        elif args[0] == "--terminate-on":
            terminate_on, args = args[1], args[2:]
        else:
            break
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if bind:
        log.bind("/dev/log")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = b""
    for line in proc.stderr:
        stderr += line
        if terminate_on and terminate_on.encode() in line:
            proc.terminate()
            terminate_on = None
    status = proc.wait()
    log.setblocking(False)
    datagrams = []
    while bind:
        try:
            datagrams.append(log.recv(65536).decode(errors="replace"))
        except BlockingIOError:
            break
    print(json.dumps({"status": status, "stderr": stderr.decode(errors="replace"), "syslog": datagrams}))


if __name__ == "__main__":
    main()
