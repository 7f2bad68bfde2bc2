"""End-to-end outputs that misbehave: commands that hang or fail, FIFOs, pipes
and terminals, a second writer of one output file."""

import json
import os
import pwd
import select
import shlex
import sqlite3
import subprocess
import time
import unittest

from collectors import Broker
from harness import HostTest, output_rows, sim, wait_until
from scenario import CACHE_DIR, HOST, RUNNER, as_row, db_rows


class HostileOutputs(HostTest):
    """Outputs that fail, hang or are no files; two hosts on one instance."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 300, "--seed", 11)

    def args(self, name, *more):
        return ["--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=64", *more]

    def test_outputs_that_are_not_files_take_a_complete_write(self):
        for target in ("/dev/null", "/dev/stdout"):
            with self.subTest(target):
                name = self.name("devout")
                command = " ".join(shlex.quote(a) for a in [*RUNNER, HOST, "--drain",
                                                             *self.args(name, "--output-file", target)])
                result = subprocess.run(command + " | cat", shell=True, capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("5 batches, 300 rows delivered, 0 deliveries failed", result.stderr)
                if target == "/dev/stdout":
                    rows = [as_row(i) for line in result.stdout.splitlines() for i in json.loads(line)]
                    self.assertEqual(rows, db_rows(self.db), "each batch once")

    def test_second_host_on_an_instance_is_refused(self):
        name = self.name("twohosts")
        out = self.path("one.jsonl")
        first = self.start(*self.args(name, "--interval", "50", "--output-file", out))
        self.wait_for_rows(out, 300, first)
        second = self.host("--drain", *self.args(name, "--output-file", self.path("two.jsonl")), check=False)
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertEqual(second.stderr.strip(),
                         f"ds-host: instance '{name}' is run by another host (process {first.pid}); "
                         "one host at a time")
        self.assertFalse(os.path.exists(self.path("two.jsonl")))
        first.stop()
        self.assertEqual(output_rows(out), db_rows(self.db))

    def test_commands_that_hang_fail_or_misbehave(self):
        # (command, extra options, expected message, exit status of --drain)
        cases = [
            ("sleep 100000", ["--exec-timeout", "1", "--max-failures", "2"],
             "command still running after 1 s (--exec-timeout): killed", 1),
            ("sleep 100000 < /dev/null", ["--exec-timeout", "1", "--max-failures", "1"],
             "command still running after 1 s", 1),
            ("false", ["--max-failures", "3"], "command exited with status 1", 1),
            ("exit 3", ["--max-failures", "1"], "command exited with status 3", 1),
            ("kill -9 $$", ["--max-failures", "2"], "command killed by signal 9", 1),
        ]
        for command, extra, message, status in cases:
            with self.subTest(command):
                name = self.name("hang")
                started = time.monotonic()
                result = self.host("--drain", "--interval", "10", *self.args(name, *extra, "--exec", command),
                                   check=False, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertLess(time.monotonic() - started, 30)
                self.assertEqual(result.stderr.count("delivery to command"), 1, "logged once per run of failures")
                self.assertIn(message, result.stderr)
                self.assertIn(f"ds-host: instance '{name}' stopped after", result.stderr)
                self.assertEqual(self.confirmed(name), 0, "nothing committed")

    def test_a_command_that_never_reads_a_large_batch(self):
        db = self.path("big.db")
        sim("create", db, "--rows", 2000, "--seed", 12)
        name = self.name("noread")
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=512",
                           "--exec-timeout", "2", "--max-failures", "1", "--exec", "sleep 30", check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("killed", result.stderr)

    def test_stop_signal_during_a_delivery(self):
        name = self.name("stopdeliver")
        marker = self.path("started")
        # a group of two: the shell and a child of its own; their IDs once both run
        host = self.start(*self.args(name, "--exec", f"sleep 1000 & echo $$ $! > {marker}.new; "
                                                     f"mv {marker}.new {marker}; wait"))
        wait_until(lambda: os.path.exists(marker), what="the command never started")
        with open(marker) as f:
            pids = [int(p) for p in f.read().split()]
        started = time.monotonic()
        status, err = host.stop()
        # the command would run for 1000 s, the --exec-timeout is 60 s
        self.assertLess(time.monotonic() - started, 20, "stopped promptly")
        self.assertEqual(status, 0, err)
        self.assertIn("stopped by a signal during delivery", err)
        self.assertEqual(self.confirmed(name), 0)

        def running(pid):  # a zombie waiting for its parent to reap it runs no more
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except FileNotFoundError:
                return False
        wait_until(lambda: not any(running(p) for p in pids), what=f"the command's group {pids} still running")

    def test_commands_get_default_signal_dispositions(self):
        out = self.path("pipes.jsonl")
        script = self.write("pipes.sh", f"""#!/bin/sh
cat > /dev/null
yes | head -1 > /dev/null || exit 3
(while :; do echo x; done) | head -1 > /dev/null || exit 4
echo ok >> {out}
""", executable=True)
        result = self.host("--drain", "--max-failures", "1", "--exec-timeout", "20",
                           *self.args(self.name("sigpipe"), "--exec", script), check=False, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Broken pipe", result.stderr)
        with open(out) as f:
            self.assertEqual(f.read().split(), ["ok"] * 5)

    def test_backoff_doubles_and_a_success_resets_it(self):
        attempts = self.path("attempts")
        # fails attempts 1 to 5 and 7: the pause after 7 shows whether the success at 6 reset the back-off
        script = self.write("deliver.sh", f"""#!/bin/sh
cat > /dev/null
date +%s.%N >> {attempts}
n=$(wc -l < {attempts})
[ $n -gt 5 ] && [ $n -ne 7 ]
""", executable=True)
        result = self.host("--drain", "--interval", "100", "--max-backoff", "6400", "--max-failures", "10",
                           *self.args(self.name("backoff"), "--exec", script))
        with open(attempts) as f:
            times = [float(t) for t in f.read().split()]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # at least --interval, then doubling, less up to a quarter of jitter: lower bounds only
        for gap, pause in zip(gaps, (0.1, 0.2, 0.4, 0.8, 1.6)):
            self.assertGreaterEqual(gap, pause * 0.75 - 0.01, gaps)
        # after the success, a failure waits --interval again: 0.1 s, not the 3.2 s of a doubling that went on
        self.assertGreaterEqual(gaps[6], 0.09, gaps)
        self.assertLess(gaps[6], 2.0, gaps)
        self.assertIn("delivered again after 5 failed deliveries", result.stderr)
        self.assertIn("5 batches, 300 rows delivered, 6 deliveries failed", result.stderr)

    def test_zero_pauses_are_floored(self):
        attempts = self.path("attempts")
        script = self.write("fail.sh", f"#!/bin/sh\ncat > /dev/null\ndate +%s.%N >> {attempts}\nexit 1\n",
                            executable=True)
        result = self.host("--drain", "--interval", "0", "--max-backoff", "0", "--max-failures", "6",
                           *self.args(self.name("floor"), "--exec", script), check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        with open(attempts) as f:
            times = [float(t) for t in f.read().split()]
        self.assertEqual(len(times), 6)
        # a failing peer is asked at most every 10 ms, not as fast as the host can
        self.assertGreaterEqual(min(b - a for a, b in zip(times, times[1:])), 0.0095)

    def test_drain_fails_for_an_instance_that_cannot_run(self):
        nometa = self.path("nometa.db")
        with sqlite3.connect(nometa) as c:
            c.execute("CREATE TABLE wifi_scanner_data(id INTEGER PRIMARY KEY)")
        os.mkfifo(self.path("fifo.db"))
        reordered = self.path("reordered.db")
        with sqlite3.connect(reordered) as c:
            c.execute("CREATE TABLE wifi_scanner_data(id INTEGER PRIMARY KEY, timestamp INTEGER, "
                      "hostname TEXT, mac_address TEXT, signal_str INTEGER)")
            c.execute("CREATE TABLE metadata(fingerprint TEXT)")
            c.execute("INSERT INTO metadata VALUES('0a1b2c3d-0000-4000-8000-000000000000')")
            c.execute("INSERT INTO wifi_scanner_data VALUES(1, 1700000000, 'printer', '02:00:00:00:00:01', -40)")
        cases = [  # (case, the bad instance's database, its cache file: None or how to make it, the message)
            # the plug-in's message says no reason: the summary gives the host's
            ("database missing", self.path("absent.db"), None,
             f"its database '{self.path('absent.db')}' cannot be opened: No such file or directory"),
            ("no metadata", nometa, None, "Failed to get database ID"),
            ("a FIFO for a database", self.path("fifo.db"), None,
             f"its database '{self.path('fifo.db')}' cannot be opened: not a regular file"),
            ("a directory for a database", self.dir.name, None,
             f"its database '{self.dir.name}' cannot be opened: a directory, not a file"),
            ("a FIFO for a cache file", self.db, os.mkfifo, "Failed to initialize cache file"),
            ("a table of other columns", reordered, None,
             "[{bad}] Table wifi_scanner_data in " + reordered +
             " is not the scanner's: column 2 is 'hostname', not 'mac_address'"),
        ]
        for case, bad_db, make_cache, message in cases:
            with self.subTest(case):
                good, bad = self.name("good"), self.name("bad")
                if make_cache:
                    make_cache(os.path.join(CACHE_DIR, "wifiscan_" + bad))
                config = self.path("two.json")
                with open(config, "w") as f:
                    json.dump({"instances": [
                        {"name": good, "options": {"wifi_db": self.db}, "output_file": self.path(good)},
                        {"name": bad, "options": {"wifi_db": bad_db}, "output_file": self.path(bad)}]}, f)
                result = self.host("--drain", "--config", config, check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"ds-host: instance '{bad}' could not run: {message.format(bad=bad)}",
                              result.stderr)
                self.assertEqual(output_rows(self.path(good)), db_rows(self.db))

    def test_a_database_it_may_not_read_names_the_user(self):
        # root reads any file: without the capabilities that let it, a file
        # of mode 000 is refused to it as to anyone else
        unreadable = self.path("unreadable.db")
        sim("create", unreadable, "--rows", 3)
        os.chmod(unreadable, 0)
        host = self.start("--drain", "--name", self.name("denied"), "-o", f"wifi_db={unreadable}",
                          "--output-file", self.path("denied.json"),
                          prefix=["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]
                          if os.geteuid() == 0 else ())
        status, err = host.wait()
        self.assertEqual(status, 1, err)
        user = pwd.getpwuid(os.geteuid()).pw_name
        self.assertIn(f"its database '{unreadable}' cannot be opened: Permission denied (ds-host runs as user {user})",
                      err)


class StreamOutputs(HostTest):
    """--output-file on a FIFO or a pipe: a batch counts once its reader has
    read it; a pipe without a reader, or one that leaves, fails the delivery;
    a stop signal ends a write that blocks. One writer per regular file."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 300, "--seed", 41)
        self.fifo = self.path("fifo")
        os.mkfifo(self.fifo)

    def args(self, name, target, *more):
        return ["--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=64", "--interval", "10",
                "--output-file", target, *more]

    def open_reader(self):
        """The FIFO's read end, open before any writer comes, then blocking."""
        fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(fd, True)
        return fd

    @staticmethod
    def read_line(fd):
        line = b""
        while not line.endswith(b"\n"):
            byte = os.read(fd, 1)
            if not byte:
                break
            line += byte
        return line

    def test_readers_that_are_absent_or_leave(self):
        # (case, how the test reads: None for no reader, else a function of the read end)
        for case in ("no reader", "a reader of one line that leaves"):
            with self.subTest(case):
                name = self.name("fifo")
                reader = None if case == "no reader" else self.open_reader()
                received = []
                host = self.start("--drain", "--max-failures", "3", *self.args(name, self.fifo))
                if reader is not None:
                    select.select([reader], [], [])  # the host's first write (before it, a read finds no writer)
                    received = json.loads(self.read_line(reader))
                    os.close(reader)
                status, err = host.wait()
                self.assertEqual(status, 1, err)
                self.assertIn("no process reads the pipe" if reader is None else "delivery to", err)
                self.assertEqual(self.confirmed(name), len(received), "committed exactly what was read")

    def test_a_fifo_put_in_place_of_the_file_or_its_note_after_the_start(self):
        # neither is opened in a way that waits for a process at the FIFO's other end
        name = self.name("swapped")
        out, note = self.path("out.jsonl"), self.path(".out.jsonl.ds-host")
        host = self.start(*self.args(name, out, "--max-backoff", "50"))
        self.wait_for_rows(out, 300, host)
        os.unlink(out)
        os.mkfifo(out)
        sim("append", self.db, "--rows", 20, "--seed", 42)
        host.wait_for_stderr(f"no process reads the pipe {out}")
        os.mkfifo(note)
        os.unlink(out)  # a file again at the next attempt, with a FIFO for its note
        self.assertEqual(self.wait_for_rows(out, 20, host), db_rows(self.db)[300:])
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.confirmed(name), 320)

    def test_standard_output_read_by_a_process_that_leaves(self):
        name = self.name("stdoutpipe")
        host = self.start("--drain", "--max-failures", "3", *self.args(name, "/dev/stdout"),
                          stdout=subprocess.PIPE)
        received = json.loads(host.proc.stdout.readline())
        host.proc.stdout.close()
        status, err = host.wait()
        self.assertEqual(status, 1, err)
        self.assertEqual(self.confirmed(name), len(received), err)
        self.assertEqual([as_row(r) for r in received], db_rows(self.db)[:len(received)])

    def test_stop_signal_during_a_write_that_blocks(self):
        name = self.name("fifostop")
        reader = self.open_reader()  # never reads
        try:
            # a batch of 512 rows is larger than a pipe holds: the write blocks
            host = self.start(*self.args(name, self.fifo, "-o", "wifi_segments=512"))
            wait_until(lambda: select.select([reader], [], [], 0)[0], what="nothing written to the FIFO")
            status, err = host.stop()
        finally:
            os.close(reader)
        self.assertEqual(status, 0, err)
        self.assertIn("stopped by a signal during delivery", err)
        self.assertEqual(self.confirmed(name), 0)

    def test_one_writer_per_output_file(self):
        out = self.path("shared.jsonl")
        with open(out, "w"):
            pass
        first_name = self.name("writer1")
        first = self.start(*self.args(first_name, out))
        self.wait_for_rows(out, 300, first)
        second = self.host("--drain", *self.args(self.name("writer2"), out), check=False)
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertIn(f"the output file {out} is appended to by another process; one writer per file",
                      second.stderr)
        first.stop()
        self.assertEqual(output_rows(out), db_rows(self.db), "nothing cut, nothing twice")


class WhatACommandGets(HostTest):
    """A command of --exec gets the host's environment less its secrets, and
    no descriptor but its standard streams: not another instance's live
    connection to its broker."""

    def test_no_secret_variable_and_no_descriptor_of_the_host(self):
        broker = Broker(self.dir.name)
        self.addCleanup(broker.close)
        db = self.path("scan.db")
        sim("create", db, "--rows", 3, "--seed", 84)
        environment = self.path("env.txt")
        # the shell's own descriptors, listed to its standard output (the host's standard
        # error) with no redirection of the shell's own; "$$$$" is "$$" once the file is read
        command = f"env > {environment}; cat > /dev/null; ls /proc/$$$$/fd"
        config = self.write("config.json", json.dumps({"instances": [
            {"name": self.name("mq"), "mqtt": broker.url(), "options": {"wifi_db": db, "wifi_segments": 64}},
            {"name": self.name("ex"), "exec": command, "options": {"wifi_db": db, "wifi_segments": 64}}]}))
        env = {**os.environ, "DS_MQTT_PASSWORD": Broker.password, "DS_TEST_KEPT": "yes"}
        result = self.host("--drain", "--config", config, env=env)
        with open(environment) as f:
            variables = f.read()
        self.assertIn("DS_TEST_KEPT=yes", variables)
        self.assertNotIn("DS_MQTT_PASSWORD", variables)
        self.assertNotIn(Broker.password, variables)
        listed = [line for line in result.stderr.splitlines() if line.isdigit()]
        self.assertEqual(sorted(listed), ["0", "1", "2"], result.stderr)


if __name__ == "__main__":
    unittest.main()
