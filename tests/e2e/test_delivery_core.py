"""End-to-end: how the host's one loop paces its instances. A failing
instance pauses however often its database changes; a change waits a short
window for the rows after it, a full batch never; an instance whose peer
hangs holds up no other; a reload keeps the counters; a signal at the
start kills nothing."""

import json
import os
import re
import resource
import signal
import socket
import sqlite3
import subprocess
import time
import unittest

from collectors import ScriptedHttp, SilentPeer
from harness import HostTest, output_rows, sim, wait_until
from scenario import HOST, RUNNER, SIM, TIMEOUT


def commit_rows(db, count, per_transaction=1, every=0.0):
    """count rows, committed per_transaction at a time, a transaction every
    `every` seconds: a writer the test paces."""
    with sqlite3.connect(db) as c:
        for start in range(0, count, per_transaction):
            if start:
                time.sleep(every)
            c.executemany("INSERT INTO wifi_scanner_data(timestamp, mac_address, hostname, signal_str) "
                          "VALUES (?, ?, 'test', -40)",
                          [(int(time.time()), f"02:00:00:00:{i >> 8:02x}:{i & 255:02x}")
                           for i in range(start, min(start + per_transaction, count))])
            c.commit()


def kill_if_running(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def wait_while_running(host, predicate, what, timeout=TIMEOUT):
    """Until predicate() holds; the host's end first is a failure."""
    def check():
        if predicate():
            return True
        if not host.alive():
            status, err = host.wait()
            raise AssertionError(f"ds-host ended (status {status}) before {what}: {err}")
        return False
    wait_until(check, timeout, what)


def rows_in(path, count):
    return lambda: len(output_rows(path, complete_only=True)) >= count


def batch_sizes(path):
    """The rows of each complete line of an output file."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [len(json.loads(line)) for line in f if line.endswith("\n")]


class InstancePacing(HostTest):
    """A failure sets the instance's next attempt: a writer that commits
    every 50 ms does not bring it forward."""

    def test_a_changing_database_does_not_shorten_the_pause_after_a_failure(self):
        cases = [  # (the collector's answer, the host's flags, the least gap before each next request, s)
            ("503 with Retry-After: 1", ("status", 503, {"Retry-After": "1"}, "busy"),
             ["--interval", "100", "--max-backoff", "5000"], [0.9, 0.9, 0.9]),
            # doubling from the interval, less a quarter at most of jitter
            ("500, the back-off", ("status", 500, {}, "down"),
             ["--interval", "200", "--max-backoff", "800"], [0.18, 0.27, 0.54]),
        ]
        for index, (case, answer, flags, least) in enumerate(cases):
            with self.subTest(case):
                db = self.path(f"scan{index}.db")
                sim("create", db, "--rows", 5, "--seed", 71)
                server = ScriptedHttp([answer] * 100000)
                self.addCleanup(server.stop)
                writer = subprocess.Popen([*RUNNER, SIM, "live", db, "--rate", "20", "--rows", "100000",
                                           "--seed", "72"], stdout=subprocess.DEVNULL)
                try:
                    host = self.start("--name", self.name("paced"), "-o", f"wifi_db={db}",
                                      "--http", server.url(), *flags)
                    wait_while_running(host, lambda: len(server.times) > len(least), f"{len(least) + 1} requests")
                finally:
                    writer.kill()
                    writer.wait()
                host.stop()
                with server.lock:
                    times = server.times[:len(least) + 1]
                gaps = [round(b - a, 3) for a, b in zip(times, times[1:])]
                for gap, shortest in zip(gaps, least):
                    self.assertGreaterEqual(gap, shortest, f"gaps between requests {gaps}, at least {least}")


class Linger(HostTest):
    """A change starts a window (--linger) for the rows that follow it; a
    full batch goes at once."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        self.out = self.path("out.jsonl")

    def test_rows_committed_one_by_one_go_in_one_batch(self):
        sim("create", self.db, "--rows", 3, "--seed", 73)
        # the interval long, so that no poll ends the window early
        host = self.start("--name", self.name("linger"), "-o", f"wifi_db={self.db}", "-o", "wifi_segments=64",
                          "--linger", "5000", "--interval", "60000", "--output-file", self.out)
        self.wait_for_rows(self.out, 3, host)
        # each far enough apart to be a batch of its own without the window,
        # all five well within it
        commit_rows(self.db, 5, every=0.2)
        self.wait_for_rows(self.out, 8, host)
        self.assertEqual(batch_sizes(self.out), [3, 5], "the five commits in one batch")

    def test_a_full_batch_never_waits_for_the_window(self):
        sim("create", self.db, "--rows", 5, "--seed", 74)
        host = self.start("--name", self.name("full"), "-o", f"wifi_db={self.db}", "-o", "wifi_segments=5",
                          "--linger", "60000", "--interval", "60000", "--output-file", self.out)
        self.wait_for_rows(self.out, 5, host)
        commit_rows(self.db, 12, per_transaction=12)
        # far less than the window
        wait_while_running(host, rows_in(self.out, 15), "the two full batches before the window ends", timeout=30)
        self.assertEqual(batch_sizes(self.out)[:3], [5, 5, 5])

    def test_polling_delivers_without_a_window(self):
        sim("create", self.db, "--rows", 3, "--seed", 75)
        host = self.start("--name", self.name("polled"), "-o", f"wifi_db={self.db}", "-o", "wifi_segments=64",
                          "--no-file-watch", "--interval", "200", "--linger", "60000", "--output-file", self.out)
        self.wait_for_rows(self.out, 3, host)
        sim("append", self.db, "--rows", 4, "--seed", 76)
        # a poll is no change: it starts no window
        wait_while_running(host, rows_in(self.out, 7), "the appended rows found by a poll", timeout=30)
        self.assertEqual(len(output_rows(self.out)), 7)

    def test_values_from_the_command_line_and_the_file(self):
        sim("create", self.db, "--rows", 3, "--seed", 77)

        written = []

        def config(host, instance):  # a file each: the cases are made before any runs
            written.append(host)
            return ["--config", self.write(f"linger{len(written)}.json", json.dumps({"host": host, "instances": [
                {"name": self.name("cfg"), "output_file": self.out, "options": {"wifi_db": self.db}, **instance}]}))]
        plain = ["--name", self.name("flag"), "-o", f"wifi_db={self.db}", "--output-file", self.out]
        accepted = [
            ("--linger 0", plain + ["--linger", "0"]),
            ("in the file, the host's and the instance's", config({"linger": 30}, {"linger": 0})),
        ]
        for case, args in accepted:
            with self.subTest(case):
                self.host("--drain", *args)
        self.assertEqual(len(output_rows(self.out)), 6)
        refused = [  # as every other number is refused
            ("negative", plain + ["--linger", "-5"], "--linger expects milliseconds", "got '-5'"),
            ("no number", plain + ["--linger", "soon"], "--linger expects milliseconds", "got 'soon'"),
            ("the host's in the file", config({"linger": -5}, {}), "host.linger: --linger expects milliseconds",
             "got '-5'"),
            ("the instance's in the file", config({}, {"linger": "soon"}),
             "instances[0].linger: --linger expects milliseconds", "got 'soon'"),
        ]
        for case, args, said, value in refused:
            for check in (["--check"], ["--drain"]):
                with self.subTest(case, mode=check[0]):
                    result = self.host(*check, *args, check=False)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(said, result.stderr)
                    self.assertIn(value, result.stderr)

    def test_a_reload_changes_an_instances_window(self):
        sim("create", self.db, "--rows", 0)
        name = self.name("reloaded")
        path = self.path("linger.json")

        def write_config(instance):
            with open(path + ".new", "w") as f:
                json.dump({"host": {"linger": 60000, "interval": 60000}, "instances": [
                    {"name": name, "output_file": self.out, "options": {"wifi_db": self.db, "wifi_segments": 64},
                     **instance}]}, f)
            os.rename(path + ".new", path)
        write_config({})
        host = self.start("--config", path)
        wait_while_running(host, lambda: json.loads(self.host("status", "--config", path, "--json",
                                                              check=False).stdout or "{}").get("held_by") == host.pid,
                           "the instance running")
        write_config({"linger": 0})
        os.kill(host.pid, signal.SIGHUP)
        host.wait_for_stderr(f"1 changed ({name})")
        # the second row after the successor's first run: its window is the new one
        for rows in (1, 2):
            commit_rows(self.db, 1)
            wait_while_running(host, rows_in(self.out, rows), f"row {rows} before the old window of 60 s ends",
                               timeout=30)


class NoInstanceWaits(HostTest):
    """Instance A's peer hangs: instance B, in the same host, delivers
    meanwhile, long before A's time-out."""

    def test_a_hanging_peer_holds_up_no_other_instance(self):
        def http(peer, ready):
            return {"http": f"http://127.0.0.1:{peer.port}/scan"}, ["--delivery-timeout", "60000"]

        def mqtts(peer, ready):
            return {"mqtt": f"mqtts://127.0.0.1:{peer.port}/wifi"}, ["--connect-timeout", "60000"]

        def command(peer, ready):
            # never reads its batch; the test ends it by its process ID ($$ is a file's $)
            return {"exec": f"echo $$$$ > {ready}.new && mv {ready}.new {ready} && exec sleep 600"}, \
                ["--exec-timeout", "600"]
        cases = [  # (A's peer, its output and flags, when A's delivery is under way)
            ("an HTTP collector that accepts and never answers", http, "connected"),
            ("an mqtts:// port that never answers", mqtts, "connected"),
            ("a command that never reads", command, "pid file"),
        ]
        for index, (case, peer_of, under_way) in enumerate(cases):
            with self.subTest(case):
                db_a, db_b = self.path(f"a{index}.db"), self.path(f"b{index}.db")
                sim("create", db_a, "--rows", 10, "--seed", 78)
                sim("create", db_b, "--rows", 0)
                out_b = self.path(f"b{index}.jsonl")
                peer = SilentPeer()
                self.addCleanup(peer.close)
                ready = self.path(f"command{index}.pid")
                output_a, flags = peer_of(peer, ready)
                a, b = self.name("a"), self.name("b")
                config = self.write(f"two{index}.json", json.dumps({"instances": [
                    {"name": a, "options": {"wifi_db": db_a}, **output_a},
                    {"name": b, "options": {"wifi_db": db_b}, "output_file": out_b}]}))
                host = self.start("--config", config, *flags)
                if under_way == "connected":
                    wait_while_running(host, peer.connected.is_set, "A's peer reached")
                else:
                    wait_while_running(host, lambda: os.path.exists(ready), "A's command started")
                    with open(ready) as f:
                        command_pid = int(f.read())
                    self.addCleanup(kill_if_running, command_pid)
                sim("append", db_b, "--rows", 20, "--seed", 79)
                # far less than A's time-out
                wait_while_running(host, rows_in(out_b, 20), "B's rows while A's delivery hangs", timeout=20)
                status, err = host.stop()
                self.assertEqual(status, 0, err)
                self.assertEqual(len(output_rows(out_b)), 20)


class ReloadKeepsCounters(HostTest):
    def test_batches_set_aside_survive_a_reload(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 10, "--seed", 80)
        server = ScriptedHttp([("status", 400, {}, "schema mismatch")] * 100000)
        self.addCleanup(server.stop)
        name = self.name("aside")
        path = self.path("aside.json")
        metrics = self.path("ds-host.prom")

        def write_config(interval):
            with open(path + ".new", "w") as f:
                json.dump({"instances": [{"name": name, "http": server.url(), "interval": interval,
                                          "options": {"wifi_db": db, "wifi_segments": 5}}]}, f)
            os.rename(path + ".new", path)
        gauge = re.compile(r'^ds_host_batches_set_aside_total\{ds_instance="' + re.escape(name) +
                           r'",plugin="wifiscan"\} (\S+)$', re.M)

        def set_aside():
            try:
                with open(metrics) as f:
                    found = gauge.search(f.read())
            except FileNotFoundError:
                return None
            return float(found.group(1)) if found else None

        def written():
            try:
                st = os.stat(metrics)
            except FileNotFoundError:
                return None
            return st.st_ino, st.st_mtime_ns
        write_config(20)
        host = self.start("--config", path, "--max-backoff", "50", "--dead-letter-file", self.path("aside.jsonl"),
                          "--metrics-file", metrics, "--metrics-interval", "1")
        wait_while_running(host, lambda: set_aside() == 2, "2 batches set aside in the metrics")
        write_config(30)
        os.kill(host.pid, signal.SIGHUP)
        host.wait_for_stderr(f"1 changed ({name})")
        before = written()
        wait_while_running(host, lambda: written() != before, "the metrics written after the reload")
        self.assertEqual(set_aside(), 2, "the count of set-aside batches after the reload")
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("2 set aside", err)


def blocks_sighup(pid):
    """Whether the process holds SIGHUP back."""
    with open(f"/proc/{pid}/status") as f:
        blocked = next(line for line in f if line.startswith("SigBlk:")).split()[1]
    return int(blocked, 16) & (1 << (signal.SIGHUP - 1)) != 0


class EarlySignals(HostTest):
    def test_a_sighup_before_the_handlers_ends_nothing(self):
        # the plug-in's path a FIFO: the host waits in its load, before any
        # handler is in place, until the test lets it go on
        fifo = self.path("plugin.so")
        os.mkfifo(fifo)
        proc = subprocess.Popen([*RUNNER, HOST, "--plugin", fifo, "--name", self.name("early"),
                                 "-o", f"wifi_db={self.path('scan.db')}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            wait_until(lambda: proc.poll() is not None or blocks_sighup(proc.pid),
                       what="SIGHUP held back while the host loads its plug-in")
            self.assertIsNone(proc.poll(), "the host ended while loading")
            proc.send_signal(signal.SIGHUP)
            with open(fifo, "w"):
                pass  # no plug-in in it: the load fails, as a load may
            _, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 2, err)
        self.assertIn("cannot load plug-in", err)


    def test_ready_once_its_handlers_are_in_place(self):
        """A service manager told READY=1 (Type=notify) sends its reload
        only then; a command of the host's never gets the socket."""
        db, env_file = self.path("scan.db"), self.path("command-env")
        sim("create", db, "--rows", 1, "--seed", 82)
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        manager.bind(self.path("notify"))
        manager.settimeout(TIMEOUT)
        host = self.start("--name", self.name("notify"), "-o", f"wifi_db={db}",
                          "--exec", f"env > {env_file}; cat > /dev/null",
                          env=dict(os.environ, NOTIFY_SOCKET=self.path("notify")))
        self.assertEqual(manager.recv(64), b"READY=1")
        with open(f"/proc/{host.proc.pid}/status") as f:
            caught = int(next(line for line in f if line.startswith("SigCgt:")).split()[1], 16)
        for number in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
            self.assertTrue(caught & (1 << (number - 1)), f"{number} caught by the time it is ready")
        wait_while_running(host, lambda: os.path.exists(env_file) and os.path.getsize(env_file) > 0,
                           "the command's environment")
        with open(env_file) as f:
            self.assertNotIn("NOTIFY_SOCKET", f.read())


class DescriptorLimit(HostTest):
    """Every instance holds a few descriptors: the host takes what its hard
    limit allows, and says when even that is too low."""

    def test_the_soft_limit_raised_and_a_low_one_said(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 1, "--seed", 83)
        instances = [{"name": self.name(f"fd{i}"), "output_file": self.path(f"out{i}.jsonl"),
                      "options": {"wifi_db": db}} for i in range(20)]
        config = self.write("many.json", json.dumps({"instances": instances}))
        cases = [  # (soft, hard, a warning expected)
            (64, 4096, False),
            (64, 128, True),
        ]
        for soft, hard, warned in cases:
            with self.subTest(soft=soft, hard=hard):
                def limit():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
                proc = subprocess.Popen([*RUNNER, HOST, "--config", config], preexec_fn=limit,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                try:
                    def limits():
                        with open(f"/proc/{proc.pid}/limits") as f:
                            line = next(line for line in f if line.startswith("Max open files"))
                        return [int(n) for n in line.split()[3:5]]
                    wait_until(lambda: proc.poll() is not None or limits()[0] == hard,
                               what="the soft limit raised to the hard one")
                    self.assertIsNone(proc.poll())
                finally:
                    proc.terminate()
                    _, err = proc.communicate(timeout=TIMEOUT)
                said = "20 instances may need about 192 open files, and the limit is 128"
                (self.assertIn if warned else self.assertNotIn)(said, err)
                if warned:
                    self.assertIn('"Too many open files"', err)


if __name__ == "__main__":
    unittest.main()
