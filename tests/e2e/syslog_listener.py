"""Runs a command in a mount namespace of its own whose /dev is a fresh
tmpfs (with /dev/null, zero, random and urandom) and whose /dev/log is a socket this script reads:
what the command sends to syslog, without touching the machine's /dev.
Prints each datagram on a line of its own, then the command's exit status
and its standard error.

Usage (as root): unshare -m --propagation private python3 syslog_listener.py COMMAND..."""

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
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")
    proc = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    log.setblocking(False)
    datagrams = []
    while True:
        try:
            datagrams.append(log.recv(65536).decode(errors="replace"))
        except BlockingIOError:
            break
    print(json.dumps({"status": proc.returncode, "stderr": proc.stderr.decode(errors="replace"),
                      "syslog": datagrams}))


if __name__ == "__main__":
    main()
