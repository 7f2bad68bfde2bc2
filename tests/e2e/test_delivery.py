"""End-to-end delivery: ds-host with the real plug-in over databases made by
wifiscan-sim, with outputs that fail, hosts that are killed, databases that
are replaced and configurations that are wrong."""

import email.utils
import fcntl
import json
import os
import random
import re
import select
import shlex
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import unittest

import scenario
from collectors import Broker, ScriptedHttp, free_port
from harness import TIMEOUT, HostTest, output_rows, sim, wait_until
from scenario import BUILD, CACHE_DIR, HOST, RUNNER, SIM, as_row, db_rows
SEGMENTS = 64


class Drain(HostTest):
    def test_every_row_once_for_each_filter(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 1500, "--seed", 7)
        all_rows = db_rows(db)
        macs = [all_rows[10][1], all_rows[700][1]]
        cases = [
            ("all", [], all_rows),
            ("name", ["-o", "wifi_filter_name=printer", "-o", "wifi_filter_name=iPhone"],
             db_rows(db, "hostname IN ('printer', 'iPhone')")),
            ("mac", [arg for m in macs for arg in ("-o", f"wifi_filter_mac={m}")],
             db_rows(db, "mac_address IN (?, ?)", macs)),
            ("signal", ["-o", "wifi_filter_signal=-70", "-o", "wifi_filter_signal=-1"],
             db_rows(db, "signal_str IN (-70, -1)")),
        ]
        for choice, options, expected in cases:
            with self.subTest(choice):
                out = self.path(f"out-{choice}.jsonl")
                name = self.name(choice)
                self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                          "-o", f"wifi_filter={choice}", *options, "--output-file", out)
                self.assertGreater(len(expected), 0)
                self.assertEqual(output_rows(out), expected)
                # a second drain finds nothing new
                self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_filter={choice}",
                          *options, "--output-file", out)
                self.assertEqual(output_rows(out), expected)

    def test_a_drain_a_signal_stopped_is_no_success(self):
        """SIGTERM or SIGINT before every row waiting is delivered: 128 + the
        signal, said on the last line; the batch in delivery is not committed."""
        db = self.path("scan.db")
        sim("create", db, "--rows", 300, "--seed", 9)
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(sig.name):
                first, second = self.path(f"first-{sig.name}"), self.path(f"second-{sig.name}")
                # the first batch is delivered; the second waits until the signal
                script = self.write(f"deliver-{sig.name}.sh", f"""#!/bin/sh
if [ -e {first} ]; then touch {second}; exec sleep 1000; fi
cat >/dev/null; touch {first}
""", executable=True)
                name = self.name(f"cut{sig.name}")
                host = self.start("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=50",
                                  "--exec", script)
                wait_until(lambda: os.path.exists(second), what="the second delivery started")
                code, err = host.stop(sig)
                self.assertEqual(code, status, err)
                self.assertIn("stopped by a signal during delivery; stopping, the batch not committed", err)
                self.assertIn(f"the drain was stopped by signal {int(sig)} (", err)
                self.assertEqual(self.confirmed(name), 50)

    def test_a_failure_of_every_run_is_shown_once_with_its_count(self):
        """An instance whose database is missing fails every run; while another
        instance delivers, it runs every --interval, and each of its messages is
        shown once, its repeats counted at the end."""
        db = self.path("scan.db")
        sim("create", db, "--rows", 200, "--seed", 10)
        missing = self.path("missing.db")
        # every delivery takes 50 ms or more: the failing instance runs between them
        script = self.write("slow.sh", "#!/bin/sh\ncat >/dev/null; sleep 0.05\n", executable=True)
        config = self.write("two.json", json.dumps({"instances": [
            {"name": self.name("good"), "options": {"wifi_db": db, "wifi_segments": 10}},
            {"name": self.name("bad"), "options": {"wifi_db": missing}}]}))
        result = self.host("--drain", "--interval", "50", "--config", config, "--exec", script, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("20 batches, 200 rows delivered", result.stderr)
        lines = result.stderr.splitlines()
        opened = [line for line in lines if "Failed to open database" in line and "ds-host:" not in line]
        self.assertEqual(len(opened), 2, result.stderr)  # the library's message and the routine's, once each
        # and the host says why, once
        self.assertEqual(result.stderr.count(f"its database '{missing}' cannot be opened: No such file or directory"),
                         1, result.stderr)
        counts = [int(m.group(1)) for m in
                  (re.search(r"instance '[^']*bad': (\d+) more times since it was shown: ", line) for line in lines)
                  if m]
        self.assertEqual(len(counts), 2, result.stderr)
        self.assertTrue(all(count >= 5 for count in counts), result.stderr)

    def test_log_lines_their_time_and_their_level(self):
        """Each line after its time (ISO 8601), unless standard error is the
        journal's; --log-level sets the logging library's threshold."""
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 11)
        stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} "
        result = self.host("--drain", "--name", self.name("stamped"), "-o", f"wifi_db={db}")
        lines = result.stderr.splitlines()
        self.assertTrue(any("notice: Cache file" in line for line in lines), result.stderr)
        for line in lines:
            self.assertRegex(line, "^" + stamp)
        quiet = self.host("--drain", "--name", self.name("quiet"), "-o", f"wifi_db={db}", "--log-level", "error")
        self.assertNotIn("Cache file", quiet.stderr)
        self.assertIn("5 rows delivered", quiet.stderr)
        with open(self.path("journal"), "w+") as journal:
            st = os.fstat(journal.fileno())
            subprocess.run([*RUNNER, HOST, "--drain", "--name", self.name("journal"), "-o", f"wifi_db={db}"],
                           stdout=subprocess.DEVNULL, stderr=journal, timeout=TIMEOUT, check=True,
                           env={**os.environ, "JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
            journal.seek(0)
            text = journal.read()
        self.assertIn("notice: Cache file", text)
        self.assertNotRegex(text, stamp)
        bad = self.host("--log-level", "loud", check=False)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("--log-level expects debug, notice, info, warning or error, got 'loud'", bad.stderr)

    def test_log_to_syslog(self):
        """--log syslog: facility daemon, ident ds-host, the level as priority,
        nothing on standard error; read from a /dev/log of the test's own."""
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 12)
        config = self.write("syslog.json", json.dumps({"instances": [
            {"name": self.name("sysok"), "options": {"wifi_db": db}},
            {"name": self.name("sysbad"), "options": {"wifi_db": self.path("missing.db")}}]}))
        listener = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syslog_listener.py")
        out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, listener, *RUNNER, HOST,
                              "--drain", "--config", config, "--log", "syslog"],
                             capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout
        result = json.loads(out)
        self.assertEqual(result["status"], 1, result)  # the instance without a database could not run
        self.assertEqual(result["stderr"], "")
        lines = result["syslog"]
        # <facility daemon (3) * 8 + priority>, then the time, the ident and the process ID
        self.assertTrue(any(re.match(r"<29>.* ds-host\[\d+\]: Cache file ", line) for line in lines), lines)
        self.assertTrue(any(re.match(r"<27>.* ds-host\[\d+\]: Failed to open database ", line) for line in lines),
                        lines)
        self.assertTrue(any("batches, 5 rows delivered" in line for line in lines), lines)

    def test_version(self):
        result = self.host("--version")
        self.assertRegex(result.stdout, r"^ds-host \d+\.\d+\.\d+ \([^)\n]+\)\n$")

    def test_only_the_hosts_own_unconfirmed_bytes_are_cut(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 200, "--seed", 8)
        binary = bytes(range(256)) * 40 + b"no newline at the end"
        cases = [
            ("a user's last line without its newline", b"keep me\nlast line without newline", False),
            ("a binary file", binary, False),
            ("a torn line of a killed host", b'[{"timestamp":1}]\n[{"timestamp":17000', True),
        ]
        for case, content, torn_by_host in cases:
            with self.subTest(case):
                out = self.path(f"out-{len(content)}.jsonl")
                with open(out, "wb") as f:
                    f.write(content)
                kept = content
                if torn_by_host:  # the note a killed host leaves: its append began here
                    kept = content[:content.rfind(b"\n") + 1]
                    st = os.stat(out)
                    with open(os.path.join(self.dir.name, "." + os.path.basename(out) + ".ds-host"), "w") as f:
                        f.write(f"pending {len(kept)} {st.st_dev} {st.st_ino}\n")
                self.host("--drain", "--name", self.name("keep"), "-o", f"wifi_db={db}",
                          "-o", "wifi_segments=64", "--output-file", out)
                with open(out, "rb") as f:
                    written = f.read()
                self.assertTrue(written.startswith(kept))
                rest = written[len(kept):]
                if not kept.endswith(b"\n"):
                    self.assertEqual(rest[:1], b"\n", "ended with a newline, never cut")
                    rest = rest[1:]
                rows = [as_row(item) for line in rest.decode().splitlines() for item in json.loads(line)]
                self.assertEqual(rows, db_rows(db))
                self.assertFalse(os.path.exists(os.path.join(self.dir.name, "." + os.path.basename(out) + ".ds-host")))

    def test_stdout_json_lines(self):
        db = self.path("scan.db")
        sim("create", db)
        with sqlite3.connect(db) as c:
            c.execute("INSERT INTO wifi_scanner_data VALUES(1, 0, NULL, ?, -67)", ("quo\"te\\ \x01 caf\xe9",))
            c.execute("INSERT INTO wifi_scanner_data VALUES(2, 4102444800, 'aa:bb', CAST(X'ff41' AS TEXT), -1)")
        result = self.host("--drain", "--name", self.name("stdout"), "-o", f"wifi_db={db}",
                           "-o", "wifi_segments=5")
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1)
        batch = json.loads(lines[0])
        self.assertEqual(batch[0]["signal"], -67)
        self.assertEqual(batch[0]["host"], "quo\"te\\ \x01 caf\xe9")
        self.assertNotIn("mac", batch[0])
        self.assertEqual(batch[1]["date"], "01/01/2100 00:00:00")
        self.assertEqual(batch[1]["host"], "\ufffdA")
        self.assertEqual(list(batch[1].keys()), ["timestamp", "date", "date_iso_8601", "mac", "host", "signal"])
        self.assertIn("1 batches, 2 rows delivered", result.stderr)

    def test_object_root(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 3, "--seed", 1)
        result = self.host("--drain", "--name", self.name("object"), "-o", f"wifi_db={db}",
                           "-o", "wifi_object=yes", "-o", "wifi_segments=10")
        batches = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([as_row(b) for b in batches], db_rows(db))


class FailingOutput(HostTest):
    def test_failed_deliveries_are_offered_again(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 700, "--seed", 3)
        out = self.path("out.jsonl")
        attempts = self.path("attempts")
        # fails the first three attempts, then every third one
        script = self.write("deliver.sh", f"""#!/bin/sh
n=$(cat {attempts} 2>/dev/null || echo 0); n=$((n+1)); echo $n > {attempts}
if [ $n -le 3 ] || [ $((n % 3)) -eq 0 ]; then cat >/dev/null; exit 1; fi
cat >> {out}
""", executable=True)
        result = self.host("--drain", "--interval", "0", "--name", self.name("failing"), "-o", f"wifi_db={db}",
                           "-o", f"wifi_segments={SEGMENTS}", "--exec", script)
        self.assertEqual(output_rows(out), db_rows(db), "every row once, in order")
        # 11 batches delivered at attempts 4, 5, 7, 8, ... 19; the other 8 failed
        self.assertIn("11 batches, 700 rows delivered, 8 deliveries failed", result.stderr)

    def test_output_file_that_cannot_be_written(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 3)
        name = self.name("full")
        host = self.start("--name", name, "--interval", "20", "-o", f"wifi_db={db}", "--output-file", "/dev/full")
        host.wait_for_stderr("cannot write a batch to /dev/full")
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("0 batches", err)
        self.assertEqual(self.confirmed(name), 0, "nothing confirmed: the progress is still at the start")


class CrashSafety(HostTest):
    """SIGKILLs of a following host over a live-filled database lose no row;
    a restart repeats at most the one batch written but not yet confirmed."""

    def check(self, stats):
        self.assertEqual(stats["lost"], 0, stats)
        self.assertEqual(stats["invented"], 0, stats)
        self.assertEqual(stats["out_of_order"], 0, stats)
        self.assertLessEqual(stats["largest_repeat"], stats["segments"], stats)
        print(f"\n{self.id()}: {stats}", file=sys.stderr)

    def test_rollback_journal(self):
        rows = int(os.environ.get("WIFISCAN_CRASH_ROWS", "20000"))
        kills = int(os.environ.get("WIFISCAN_CRASH_KILLS", "20"))
        stats = scenario.crash_scenario(self.dir.name, self.name("crash"), rows, kills)
        self.assertEqual(stats["rows"], rows)
        self.assertEqual(stats["kills"], kills)
        self.check(stats)

    def test_wal(self):
        stats = scenario.crash_scenario(self.dir.name, self.name("crashwal"), 5000, 8, wal=True, seed=7)
        self.check(stats)


class StreamCrashSafety(HostTest):
    """Hosts stopped by SIGKILL or SIGTERM at random while delivering a live
    database to a FIFO or a pipe: nothing is confirmed that the reader did not
    get (beyond one batch per stop), and every row arrives."""

    def test_fifo_and_pipe(self):
        for output in ("fifo", "pipe"):
            with self.subTest(output):
                work = self.path(output)
                os.mkdir(work)
                stats = scenario.stream_crash_scenario(work, self.name("stream" + output), 3000, 10, output)
                self.assertEqual(stats["kills"], 10, stats)
                self.assertEqual(stats["lost"], 0, stats)
                self.assertEqual(stats["invented"], 0, stats)
                self.assertLessEqual(stats["committed_unread"], stats["segments"], stats)
                print(f"\n{self.id()} {output}: {stats}", file=sys.stderr)


class ConcurrentWriter(HostTest):
    """A writer at about 1,000 rows a second that now and then holds its lock
    longer than the plug-in's busy time-out: every row still arrives once."""

    def run_writer(self, wal):
        stats = scenario.crash_scenario(self.dir.name, self.name("writer"), 6000, 0, wal=wal, rate=1000,
                                        hold_ms=1800, hold_every=2)
        self.assertEqual(stats["lost"], 0, stats)
        self.assertEqual(stats["duplicates"], 0, stats)
        self.assertEqual(stats["out_of_order"], 0, stats)
        if wal:
            self.assertEqual(stats["reader_locked_out"], 0, "WAL readers are never locked out")
        else:
            self.assertGreater(stats["reader_locked_out"], 0, "the writer never held readers out")
        print(f"\n{self.id()}: {stats}", file=sys.stderr)

    def test_rollback_journal(self):
        self.run_writer(False)

    def test_wal(self):
        self.run_writer(True)


class ReplacedDatabase(HostTest):
    def test_new_database_delivered_after_the_old(self):
        db = self.path("scan.db")
        out = self.path("out.jsonl")
        name = self.name("replaced")
        sim("create", db, "--rows", 300, "--seed", 5)
        old = db_rows(db)
        self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                  "--output-file", out)
        sim("replace", db, "--rows", 200, "--seed", 6)
        new = db_rows(db)
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                           "--output-file", out)
        self.assertIn("Database file has been modified", result.stderr)
        self.assertEqual(output_rows(out), old + new)

    def test_replaced_removed_and_recreated_while_following(self):
        for wal in (False, True):
            with self.subTest(wal=wal):
                db = self.path(f"follow-{wal}.db")
                out = self.path(f"follow-{wal}.jsonl")
                journal = ["--wal"] if wal else []
                sim("create", db, "--rows", 300, "--seed", 5, *journal)
                expected = db_rows(db)
                host = self.start("--name", self.name("follow"), "--interval", "20", "-o", f"wifi_db={db}",
                                  "-o", f"wifi_segments={SEGMENTS}", "--output-file", out)
                self.wait_for_rows(out, len(expected), host)
                sim("replace", db, "--rows", 4, "--seed", 6, *journal)
                expected += db_rows(db)
                self.wait_for_rows(out, len(expected), host)
                before = len(db_rows(db))
                sim("append", db, "--rows", 2, "--seed", 7)
                expected += db_rows(db)[before:]
                self.wait_for_rows(out, len(expected), host)
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(db + suffix):
                        os.unlink(db + suffix)
                host.wait_for_stderr(f"Failed to open database {db}")  # a run found no database
                sim("create", db, "--rows", 3, "--seed", 8, *journal)
                expected += db_rows(db)
                self.wait_for_rows(out, len(expected), host)
                _, err = host.stop()
                self.assertEqual(output_rows(out), expected, "every row once, in order")
                self.assertEqual(err.count("Database file has been modified"), 2, err)


class CacheOnFullDisk(HostTest):
    """The ID cache file on a file system that is full when it is created."""

    def test_creation_fails_then_recovers_once_space_is_free(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        mount_point = self.path("tmpfs")
        os.mkdir(mount_point)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", mount_point]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            filler = os.path.join(mount_point, "filler")
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
            for size in (4096, 1):  # blocks, then the last bytes
                try:
                    while os.write(fd, bytes(size)) > 0:
                        pass
                except OSError:
                    pass
            os.close(fd)
            db = self.path("scan.db")
            sim("create", db, "--rows", 100, "--seed", 4)
            name = self.name("fulldisk")
            link = os.path.join(CACHE_DIR, "wifiscan_" + name)
            os.symlink(os.path.join(mount_point, "cache"), link)
            out = self.path("out.jsonl")
            args = ["--drain", "--name", name, "-o", f"wifi_db={db}", "--output-file", out]
            first = self.host(*args, check=False)
            self.assertIn("Failed to initialize cache file", first.stderr)
            self.assertFalse(os.path.exists(os.path.join(mount_point, "cache")), "no empty file left behind")
            self.assertEqual(output_rows(out), [])
            os.unlink(filler)
            self.host(*args)
            self.assertEqual(output_rows(out), db_rows(db))
            with open(link, "rb") as f:
                self.assertEqual(len(f.read()), 16)
        finally:
            subprocess.run(["umount", "-l", mount_point])


class TwoInstances(HostTest):
    def test_own_filters_and_cache_files(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 800, "--seed", 9)
        names = [self.name("printers"), self.name("strong")]
        outs = [self.path("a.jsonl"), self.path("b.jsonl")]
        config = {"instances": [
            {"name": names[0], "label": "printers", "output_file": outs[0],
             "options": {"wifi_db": db, "wifi_filter": "name", "wifi_filter_name": ["printer"],
                         "wifi_segments": 50}},
            {"name": names[1], "output_file": outs[1],
             "options": {"wifi_db": db, "wifi_filter": 3, "wifi_filter_signal": [-1, -2, -3, -4, -5],
                         "wifi_segments": "7", "wifi_object": "off"}},
        ]}
        path = self.path("config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.host("--drain", "--config", path)
        self.assertEqual(output_rows(outs[0]), db_rows(db, "hostname = 'printer'"))
        self.assertEqual(output_rows(outs[1]), db_rows(db, "signal_str >= -5"))
        for n in names:
            self.assertTrue(os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + n)))


class UnsavedProgress(HostTest):
    def test_a_cache_file_that_stops_taking_the_progress(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 300, "--seed", 44)
        name = self.name("unsaved")
        out, metrics = self.path("out.jsonl"), self.path("m.prom")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "--interval", "20", "--output-file", out,
                          "--metrics-file", metrics)
        wait_until(lambda: os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)) and self.confirmed(name) == 300,
                   what="the first rows confirmed")
        cache = os.path.join(CACHE_DIR, "wifiscan_" + name)
        os.unlink(cache)
        os.mkdir(cache)  # the plug-in's next commit fails
        sim("append", db, "--rows", 100, "--seed", 45)
        host.wait_for_stderr(f"progress could not be saved to {cache}: after a restart rows after ID 300 "
                             "will be delivered again")
        self.wait_for_rows(out, 400, host)
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("progress could not be saved"), 1, "once per run of failures")
        with open(metrics) as f:
            self.assertRegex(f.read(), r'ds_host_progress_not_saved_total\{instance="' + name + r'"[^}]*\} [1-9]')


class InstanceFiles(HostTest):
    """Every instance's files are its own, and a status read never keeps a host from starting."""

    def test_an_instance_named_like_another_ones_lock(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 300, "--seed", 42)
        base = self.name("x")
        names = [base, base + ".lock"]
        self.names.append(names[1])
        config = self.write("lockname.json", json.dumps({"instances": [
            {"name": n, "options": {"wifi_db": db}, "output_file": self.path(f"{i}.jsonl")}
            for i, n in enumerate(names)]}))
        self.host("--drain", "--config", config)
        for i, n in enumerate(names):
            self.assertEqual(output_rows(self.path(f"{i}.jsonl")), db_rows(db), n)
            self.assertEqual(self.confirmed(n), 300, n)

    def test_a_status_read_at_the_start_of_a_host(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 43)
        name = self.name("statusstart")
        lock = os.path.join(CACHE_DIR, ".wifiscan_" + name + ".lock")
        with open(lock, "w") as f:  # as ds-host status reads the holder: the lock shared
            fcntl.flock(f, fcntl.LOCK_SH)
            host = self.start("--drain", "--name", name, "-o", f"wifi_db={db}", "--output-file",
                              self.path("out.jsonl"))

            def opened_the_lock():
                try:
                    fds = os.listdir(f"/proc/{host.pid}/fd")
                except FileNotFoundError:
                    return True  # ended: the assertions below say how
                return any(self.link(f"/proc/{host.pid}/fd/{fd}") == os.path.realpath(lock) for fd in fds)
            wait_until(opened_the_lock, what="the host never opened its lock file")
        status, err = host.wait()
        self.assertEqual(status, 0, err)
        self.assertEqual(len(output_rows(self.path("out.jsonl"))), 30)

    @staticmethod
    def link(path):
        try:
            return os.readlink(path)
        except OSError:
            return None


class BadConfiguration(HostTest):
    def test_refused_before_anything_runs(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 3)
        cases = [
            (["-o", "wifi_colour=red"], "unknown option 'wifi_colour'"),
            (["-o", "wifi_segments=600"], "option 'wifi_segments': 600 is outside 0..512"),
            (["-o", "wifi_segments=many"], "option 'wifi_segments': expects an integer in 0..512, got 'many'"),
            (["-o", "wifi_object=maybe"], "option 'wifi_object': expects a boolean"),
            (["-o", "wifi_filter=colour"], "option 'wifi_filter': unknown choice 'colour' (choices: all (0), name (1), mac (2), signal (3))"),
            (["-o", "wifi_filter=7"], "unknown choice '7'"),
            (["-o", "wifi_filter_signal=-50", "-o", "wifi_filter_signal=5"],
             "option 'wifi_filter_signal': entry 2: 5 is outside -100..-1"),
            (["-o", "wifi_filter_signal=strong"], "entry 1: expects an integer in -100..-1, got 'strong'"),
            (["-o", "novalue"], "-o expects NAME=VALUE"),
            (["--plugin", self.path("missing.so")], "cannot load plug-in"),
            (["--plugin", os.path.join(BUILD, "wifiscan-sim")], "cannot load plug-in"),
            (["--config", self.path("missing.json")], "cannot read configuration file"),
            (["--config", self.write("bad.json", "{not json")], "bad.json:1:3: syntax error while parsing object key"),
            (["--config", self.write("keys.json", '{"instances": [{"name": "x", "colour": 1}]}')],
             "instances[0].colour: unknown key"),
            (["--config", self.write("good.json", '{"instances": [{"name": "x"}]}'), "-o", "wifi_segments=9"],
             "--name, --label and -o make one instance; with --config the instances are the file's"),
            (["--config", self.write("list.json", json.dumps({"instances": [{"name": "x", "options": {
                "wifi_filter_mac": ["02:00:00:00:00:01", 5]}}]}))],
             "option 'wifi_filter_mac': entry 2: expects a text, got 5"),
            (["--config", self.write("kind.json", json.dumps({"instances": [{"name": "x", "options": {
                "wifi_db": 5}}]}))], "option 'wifi_db': expects a text, got 5"),
            (["--interval", "soon"], "--interval expects milliseconds"),
            (["--output-file", "a", "--exec", "b"], "not both"),
            (["--exec", ""], "--exec: expects a command, got an empty one"),
            (["--output-file", ""], "--output-file: expects a path, got an empty one"),
            (["--exec", " \t"], "--exec: expects a command, got an empty one"),
            (["--config", self.write("emptyexec.json", '{"instances": [{"name": "x", "exec": ""}]}')],
             "instances[0].exec: expects a command, got an empty one"),
        ]
        os.mkfifo(self.path("fifo.prom"))
        os.symlink(self.path("elsewhere"), self.path("link.prom"))
        sock = socket.socket(socket.AF_UNIX)  # as a device node would be, without risking the machine's own
        sock.bind(self.path("socket.prom"))
        self.addCleanup(sock.close)
        cases += [  # the metrics file is renamed over: never over what is not a regular file
            (["--metrics-file", self.path("socket.prom")], "is a device or socket, not a regular file"),
            (["--metrics-file", self.dir.name], "is a directory, not a regular file"),
            (["--metrics-file", self.path("fifo.prom")], "is a FIFO, not a regular file"),
            (["--metrics-file", self.path("link.prom")], "is a symbolic link, not a regular file"),
            (["--metrics-file", self.path("missing/m.prom")], f"the directory '{self.path('missing')}' does not exist"),
        ]
        deep = "[" * 100000 + "]" * 100000
        cases += [
            (["--config", self.write("deep.json", '{"instances": [{"name": "x", "options": {"wifi_db": ' + deep + "}}]}")],
             "values nested deeper than 32 levels"),
            (["--config", self.write("deeplist.json", '{"instances": [{"name": "x", "options": {"wifi_filter_mac": [' +
                                     deep + "]}}]}")], "values nested deeper than 32 levels"),
            (["--name", "n" * 250], "the name has 250 bytes; at most 240 fit the file names"),
            ([arg for i in range(999) for arg in ("-o", f"wifi_filter_mac=02:00:00:00:{i // 256:02x}:{i % 256:02x}")],
             "option 'wifi_filter_mac': 999 entries, more than the 998 a statement can compare"),
            (["--config", self.dir.name], f"configuration file '{self.dir.name}' is a directory"),
            (["--config", self.write("huge.json", json.dumps({"instances": [{"name": "x", "options": {
                "wifi_filter_name": ["h" * 200] * 80000}}]}))],
             "option 'wifi_filter_name': entry 79"),
            (["--interval", "-5"], "--interval expects milliseconds (0..86400000), got '-5'"),
            (["--max-failures", "0"], "--max-failures expects a count (1..1000000)"),
            (["--exec-timeout", "soon"], "--exec-timeout expects seconds"),
        ]
        # a shared object that registers nothing: our logging library, where this build made it
        logger = self.find_library("libnorv_logger.so")
        if logger:
            cases.append((["--plugin", logger], "is not an input plug-in"))
        for args, message in cases:
            with self.subTest(args=args):
                name = self.name("bad")
                out = self.path("never.jsonl")
                instance = ["--name", name, "-o", f"wifi_db={db}"] if "--config" not in args else []
                result = self.host("--drain", *instance, *args,
                                   "--output-file" if "--exec" not in args and "--output-file" not in args else "--debug",
                                   *([out] if "--exec" not in args and "--output-file" not in args else []),
                                   check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(message, lines[0])
                self.assertTrue(lines[0].startswith("ds-host: "))
                self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)))
                self.assertFalse(os.path.exists(out))

    def test_limits_are_exact(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 50, "--seed", 3)
        real_mac = db_rows(db)[7][1]
        macs = [arg for i in range(997) for arg in ("-o", f"wifi_filter_mac=02:00:00:00:{i // 256:02x}:{i % 256:02x}")]
        out = self.path("out.jsonl")
        result = self.host("--drain", "--name", self.name("n" * 200), "-o", f"wifi_db={db}", "-o", "wifi_filter=mac",
                           *macs, "-o", f"wifi_filter_mac={real_mac}", "--output-file", out)
        self.assertNotIn("error", result.stderr)
        self.assertEqual(output_rows(out), db_rows(db, "mac_address = ?", (real_mac,)))

    def test_lock_file_that_is_no_regular_file_is_refused(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        target = self.write("precious", "keep me\n")
        cases = [  # (what is at the lock's path, how to make it, the message)
            ("a symbolic link", lambda path: os.symlink(target, path), "is a symbolic link"),
            ("a FIFO", os.mkfifo, "is not a regular file"),
            ("a directory", os.mkdir, "Is a directory"),
        ]
        for case, make, message in cases:
            with self.subTest(case):
                name = self.name("oddlock")
                lock = os.path.join(CACHE_DIR, ".wifiscan_" + name + ".lock")
                make(lock)
                args = ["--name", name, "-o", f"wifi_db={db}"]
                result = self.host("--drain", *args, "--output-file", self.path("out.jsonl"), check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                # status reads the holder without blocking on it
                self.assertIn("run by          no host", self.host("status", *args).stdout)
        with open(target) as f:
            self.assertEqual(f.read(), "keep me\n", "the link's target untouched")
        self.assertFalse(os.path.exists(self.path("out.jsonl")))

    def test_name_that_is_no_file_name(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        result = self.host("--drain", "--name", "a/b", "-o", f"wifi_db={db}", check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("ds-host: instance 'a/b' could not start", result.stderr)

    def test_check_prints_the_instances_and_touches_nothing(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        config = self.write("two.json", json.dumps({"instances": [
            {"name": self.name("checked"), "label": "lan", "output_file": self.path("never.jsonl"),
             "options": {"wifi_db": db, "wifi_filter": "mac", "wifi_filter_mac": ["02:00:00:00:00:01"]}},
            {"name": self.name("checked2"), "exec": "cat > /dev/null",
             "options": {"wifi_db": db, "wifi_object": "yes", "wifi_segments": 9}}]}))
        result = self.host("--check", "--config", config)
        for text in [f"instance {self.names[-2]} (label lan)", '  wifi_db              "' + db + '"',
                     "  wifi_segments        9", "  wifi_filter          mac (2)",
                     '  wifi_filter_mac      ["02:00:00:00:00:01"]', "  wifi_object          true",
                     "  output               " + self.path("never.jsonl"), "  output               command: cat > /dev/null"]:
            self.assertIn(text, result.stdout)
        self.assertEqual(result.stderr, "")
        for name in self.names[-2:]:
            self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)))
            self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, ".wifiscan_" + name + ".lock")))
        self.assertFalse(os.path.exists(self.path("never.jsonl")))
        bad = self.host("--check", "-o", "wifi_segments=900", check=False)
        self.assertEqual(bad.returncode, 2)

    def test_help_documents_every_exit_status(self):
        text = self.host("--help").stdout
        for status in ("0  done", "1  an instance could not start or run", "2  a bad command line",
                       "128 + N  a --drain stopped by signal N"):
            self.assertIn(status, text)

    def find_library(self, name):
        for root, _, files in os.walk(BUILD):
            if name in files:
                return os.path.join(root, name)
        return None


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
            ("database missing", self.path("absent.db"), None, "Failed to open database"),
            ("no metadata", nometa, None, "Failed to get database ID"),
            ("a FIFO for a database", self.path("fifo.db"), None, "Failed to open database"),
            ("a directory for a database", self.dir.name, None, "Failed to open database"),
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


def prometheus_parser():
    """Debian's python3-prometheus-client, also from an interpreter of another prefix."""
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        from prometheus_client.parser import text_string_to_metric_families
    return text_string_to_metric_families


class Watching(HostTest):
    """ds-host status, the progress line and the metrics file."""

    def status(self, *args, check=True):
        result = self.host("status", *args, check=False)
        if check:
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def status_json(self, *args, returncode=0):
        result = self.status(*args, "--json", check=False)
        self.assertEqual(result.returncode, returncode, result.stdout + result.stderr)
        return [json.loads(line) for line in result.stdout.splitlines()]

    def test_status_through_a_life(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 500, "--seed", 21)
        name = self.name("watched")
        cache = os.path.join(CACHE_DIR, "wifiscan_" + name)
        args = ["--name", name, "-o", f"wifi_db={db}"]
        [fresh] = self.status_json(*args)
        self.assertEqual((fresh["fingerprint"], fresh["last_confirmed"], fresh["highest_id"], fresh["waiting"]),
                         ("no cache file yet", 0, 500, 500))
        self.assertGreaterEqual(fresh["oldest_waiting_age_s"], fresh["newest_waiting_age_s"])
        self.assertFalse(os.path.exists(cache), "status creates nothing")
        self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, ".wifiscan_" + name + ".lock")))
        text = self.status(*args).stdout
        for line in [f"instance {name} (plug-in wifiscan)", f"  database        {db}",
                     "  fingerprint     no cache file yet", "  rows waiting    500 (oldest", "  run by          no host"]:
            self.assertIn(line, text)

        self.host("--drain", *args, "-o", "wifi_segments=64", "--output-file", self.path("out.jsonl"))
        before = os.stat(cache).st_mtime_ns
        [done] = self.status_json(*args)
        self.assertEqual((done["fingerprint"], done["last_confirmed"], done["waiting"]), ("same", 500, 0))
        # filtered: rows of one host name after the last confirmed ID
        filtered = ["-o", "wifi_filter=name", "-o", "wifi_filter_name=printer"]
        sim("append", db, "--rows", 300, "--seed", 22)
        [more] = self.status_json(*args, *filtered)
        self.assertEqual(more["waiting"], len(db_rows(db, "id > 500 AND hostname = 'printer'")))
        self.assertEqual(more["highest_id"], 800)
        self.assertEqual(os.stat(cache).st_mtime_ns, before, "the cache file only read")

        sim("replace", db, "--rows", 40, "--seed", 23)
        [replaced] = self.status_json(*args)
        self.assertEqual((replaced["fingerprint"], replaced["waiting"]),
                         ("replaced (the next run starts over)", 40))

    def test_ages_a_clock_cannot_give(self):
        """Rows stamped years ahead of the clock or long ago are said as such."""
        db = self.path("scan.db")
        sim("create", db)
        now = int(time.time())
        with sqlite3.connect(db) as c:
            c.execute("INSERT INTO wifi_scanner_data(timestamp, mac_address, hostname, signal_str) "
                      "VALUES (?, 'm', 'h', -1), (?, 'm', 'h', -1)", (now - 20 * 31556952, now + 315359868))
        text = self.status("--name", self.name("ages"), "-o", f"wifi_db={db}").stdout
        self.assertIn("20 years ago", text)
        self.assertIn("the row's time is 10 years ahead of the clock", text)
        self.assertNotIn("(a clock ahead)", text)

    def test_status_json_of_bytes_that_are_not_utf8(self):
        db = self.path("caf\udcff.db")  # the byte 0xff in the file name
        sim("create", db, "--rows", 3)
        [s] = self.status_json("--name", self.name("bytes"), "-o", f"wifi_db={db}")
        self.assertEqual(s["database"], self.path("caf\ufffd.db"), "as the batches write such bytes")
        self.assertEqual(s["waiting"], 3)

    def test_status_of_what_cannot_be_read(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 50, "--seed", 24)
        not_db = self.path("text.db")
        with open(not_db, "w") as f:
            f.write("not a database at all, just text\n" * 100)
        fifo = self.path("fifo.db")
        os.mkfifo(fifo)
        fifo_cache = self.name("fifocache")
        os.mkfifo(os.path.join(CACHE_DIR, "wifiscan_" + fifo_cache))
        short = self.name("short")
        with open(os.path.join(CACHE_DIR, "wifiscan_" + short), "wb") as f:
            f.write(bytes(8))
        cases = [
            ("missing", ["-o", f"wifi_db={self.path('absent.db')}"], self.name("absent"), "database missing"),
            ("not a database", ["-o", f"wifi_db={not_db}"], self.name("notdb"), "not a database"),
            ("short cache file", ["-o", f"wifi_db={db}"], short, "is short (8 bytes of 16): removing it starts"),
            ("a FIFO for a database", ["-o", f"wifi_db={fifo}"], self.name("fifodb"), "not a regular file"),
            ("a FIFO for a cache file", ["-o", f"wifi_db={db}"], fifo_cache, "is not a regular file"),
            ("a name that climbs out", ["-o", f"wifi_db={db}"], "../../x", "the name is no file name"),
            ("an empty name", ["-o", f"wifi_db={db}"], "", "the name is no file name"),
        ]
        for case, options, name, message in cases:
            with self.subTest(case):
                [s] = self.status_json("--name", name, *options, returncode=1)
                self.assertIn(message, s["fingerprint"])
                self.assertFalse(s["readable"])
        # a writer that holds the database: the read waits, then says so
        locker = sqlite3.connect(db, isolation_level=None, timeout=0)
        locker.execute("BEGIN EXCLUSIVE")
        try:
            [locked] = self.status_json("--name", self.name("locked"), "-o", f"wifi_db={db}", returncode=1)
            self.assertIn("database locked", locked["fingerprint"])
        finally:
            locker.execute("ROLLBACK")
            locker.close()

    def test_status_of_several_instances_and_their_host(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 300, "--seed", 25)
        names = [self.name("all"), self.name("strong")]
        config = self.write_config(db, names)
        host = self.start("--config", config, "--interval", "50")
        states = wait_until(lambda: (lambda st: st if all(s["waiting"] == 0 for s in st) else None)(
            self.status_json("--config", config)), interval=0.1, what="rows still waiting")
        host.stop()
        self.assertEqual([s["instance"] for s in states], names)
        self.assertEqual([s["held_by"] for s in states], [host.pid, host.pid])
        self.assertEqual(states[1]["last_confirmed"], max(r for r, in sqlite3.connect(db).execute(
            "SELECT id FROM wifi_scanner_data WHERE signal_str >= -5")))

    def write_config(self, db, names):
        path = self.path("watch.json")
        with open(path, "w") as f:
            json.dump({"instances": [
                {"name": names[0], "options": {"wifi_db": db}, "output_file": self.path("a.jsonl")},
                {"name": names[1], "options": {"wifi_db": db, "wifi_filter": "signal",
                                               "wifi_filter_signal": [-1, -2, -3, -4, -5]},
                 "output_file": self.path("b.jsonl")}]}, f)
        return path

    def on_a_terminal(self, args, term):
        """What a host writes to a terminal of that TERM, to its end."""
        import pty
        main, secondary = pty.openpty()
        proc = subprocess.Popen(args, stderr=secondary, stdout=subprocess.DEVNULL, env={**os.environ, "TERM": term})
        os.close(secondary)
        seen = b""
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        proc.wait(timeout=60)
        os.close(main)
        text = seen.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, text)
        return text

    def test_progress_on_a_terminal_only(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 3000, "--seed", 26)
        exec_slow = "sleep 0.05; cat > /dev/null"
        args = [*RUNNER, HOST, "--drain", "--name", self.name("tty"), "-o", f"wifi_db={db}",
                "-o", "wifi_segments=100", "--exec", exec_slow]
        text = self.on_a_terminal(args, "xterm")
        self.assertIn("rows delivered", text)
        self.assertIn("rows/s", text)
        self.assertIn("waiting", text)
        self.assertIn("\x1b[2K", text, "the line is redrawn in place")
        self.assertRegex(text, r"ETA \d+ s")
        # the rows delivered and those waiting never add up to more than there are
        shown = re.findall(r"([\d,]+) rows delivered, [\d,.]+ rows/s, ([\d,]+) waiting", text)
        self.assertTrue(shown, text)
        for delivered, waiting in shown:
            self.assertLessEqual(int(delivered.replace(",", "")) + int(waiting.replace(",", "")), 3000, text)
        last = text.rstrip().splitlines()[-1]
        self.assertTrue(last.endswith("ds-host: 30 batches, 3000 rows delivered, 0 deliveries failed, "
                                      + last.split(", ")[-1]), repr(last))
        # a terminal that cannot move the cursor: plain lines
        args[args.index("--name") + 1] = self.name("dumb")
        text = self.on_a_terminal(args, "dumb")
        self.assertIn("rows delivered", text)
        self.assertNotIn("\x1b", text)
        # redirected: none of it
        redirected = self.host("--drain", "--name", self.name("notty"), "-o", f"wifi_db={db}",
                               "-o", "wifi_segments=100", "--exec", "cat > /dev/null")
        self.assertNotIn("\x1b", redirected.stderr)
        self.assertNotIn("rows/s", redirected.stderr)

    def test_names_reach_the_terminal_escaped(self):
        """An instance name with ESC and a control character: every line shows
        them escaped, none reaches the terminal raw."""
        db = self.path("scan.db")
        sim("create", db, "--rows", 50, "--seed", 28)
        name = self.name("red") + "\x1b[31m\x07"
        config = self.write("odd.json", json.dumps({"instances": [{"name": name, "options": {"wifi_db": db}}]}))
        args = [*RUNNER, HOST, "--drain", "--progress", "always", "--config", config, "--exec", "cat >/dev/null"]
        try:
            text = self.on_a_terminal(args, "xterm")
        finally:
            for suffix in ("", ".lock"):
                path = os.path.join(CACHE_DIR, ("." if suffix else "") + "wifiscan_" + name + suffix)
                if os.path.exists(path):
                    os.unlink(path)
        self.assertIn("\\x1b[31m\\x07", text)
        self.assertNotIn("\x1b[31m", text)
        self.assertNotIn("\x07", text)

    def test_a_metrics_file_that_cannot_be_written_is_said_once(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 10, "--seed", 29)
        directory = self.path("metrics")
        os.mkdir(directory)
        metrics = os.path.join(directory, "ds-host.prom")
        host = self.start("--name", self.name("metrics"), "-o", f"wifi_db={db}", "--interval", "20",
                          "--metrics-file", metrics, "--metrics-interval", "1")
        wait_until(lambda: os.path.exists(metrics), what="the metrics file written")
        os.unlink(metrics)
        os.rmdir(directory)
        host.wait_for_stderr("cannot be written")
        os.mkdir(directory)
        host.wait_for_stderr(f"the metrics file '{metrics}' is written again")
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("cannot be written"), 1, err)
        self.assertIn(f"the metrics file '{metrics}' cannot be written: cannot create '{metrics}.tmp.", err)

    def test_metrics_file_for_a_monitor(self):
        parse = prometheus_parser()
        db = self.path("scan.db")
        sim("create", db, "--rows", 2000, "--seed", 27)
        names = [self.name("all"), self.name("strong")]
        config = self.write_config(db, names)
        metrics = self.path("ds-host.prom")
        host = self.start("--config", config, "--interval", "20", "--metrics-file", metrics,
                          "--metrics-interval", "1")
        strong = "signal_str >= -5"

        def values_once(delivered):
            """The samples of the file once it shows these rows delivered and none waiting."""
            if not os.path.exists(metrics):
                return None
            with open(metrics) as f:  # renamed over, never half written: every read parses
                families = {fam.name: fam for fam in parse(f.read())}
            self.assertIn("ds_host_rows_delivered", families)
            values = {(s.name, s.labels["instance"]): s.value for fam in families.values() for s in fam.samples}
            if (values[("ds_host_rows_delivered_total", names[0])], values[("ds_host_rows_delivered_total", names[1])],
                    values[("ds_host_rows_waiting", names[0])]) != (*delivered, 0):
                return None
            return families, values

        wait_until(lambda: values_once((2000, len(db_rows(db, strong)))), what="the first rows in the metrics")
        appended = time.monotonic()
        sim("append", db, "--rows", 500, "--seed", 28)
        families, values = wait_until(lambda: values_once((2500, len(db_rows(db, strong)))),
                                      what="the appended rows in the metrics")
        read = time.monotonic()
        host.stop()
        for fam in ("ds_host_rows_delivered", "ds_host_deliveries_failed", "ds_host_batches"):
            self.assertEqual(families[fam].type, "counter")
        for fam in ("ds_host_last_confirmed_row_id", "ds_host_rows_waiting", "ds_host_oldest_waiting_row_age_seconds",
                    "ds_host_seconds_since_last_delivery", "ds_host_instance_stopped"):
            self.assertEqual(families[fam].type, "gauge")
            self.assertTrue(families[fam].documentation)
        self.assertEqual(values[("ds_host_last_confirmed_row_id", names[0])], 2500)
        self.assertEqual(values[("ds_host_instance_stopped", names[0])], 0)
        # the last delivery came after the append, so its age is below the time since then (not since the start)
        self.assertLess(values[("ds_host_seconds_since_last_delivery", names[0])], read - appended)
        self.assertFalse([f for f in os.listdir(self.dir.name) if ".tmp." in f], "no temporary file left")


def certificate_authority(directory):
    """A CA made for the test: (certificate, key)."""
    cert, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=test CA"], check=True, capture_output=True)
    return cert, key


def issue_certificate(directory, ca, name, ip=None):
    """A certificate the CA signed: (certificate, key); ip: for a server."""
    cert, key, request = (os.path.join(directory, f"{name}.{kind}") for kind in ("pem", "key", "csr"))
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
                    "-subj", f"/CN={ip or name}"], check=True, capture_output=True)
    extensions = os.path.join(directory, f"{name}.ext")
    with open(extensions, "w") as f:
        f.write(f"subjectAltName=IP:{ip}\n" if ip else "extendedKeyUsage=clientAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
                    "-out", cert, "-days", "1", "-extfile", extensions], check=True, capture_output=True)
    return cert, key


class HttpCollector(HostTest):
    """--http against a server that answers from a script."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 600, "--seed", 31)

    def drain(self, server, *extra, check=True, name=None):
        name = name or self.name("http")
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=100",
                           "--interval", "10", "--max-backoff", "50", "--http", server.url(), *extra,
                           check=check)
        return name, result

    def test_scripted_answers(self):
        ok = ("status", 200, {}, "")
        cases = [
            ("all 200", [], 0, None),
            ("a run of 500s", [ok, ("status", 500, {}, "busy")] * 1 + [("status", 503, {}, "")] * 3, 4, "answered 500: busy"),
            ("429 with Retry-After", [("status", 429, {"Retry-After": "1"}, "slow down")], 1, "answered 429: slow down"),
            ("a hang past the time-out", [("hang", 3)], 1, "timed out"),
            ("a closed connection", [("close",)], 1, "Empty reply"),
            ("a 400", [("status", 400, {}, "bad batch\nsecond line")], 1,
             "refused by the collector (HTTP 400: bad batch); the batch is kept and retried every --max-backoff"),
            ("a 413", [("status", 413, {}, "too large")], 1,
             "(HTTP 413: too large); the batch is kept and retried every --max-backoff (a smaller wifi_segments"),
        ]
        expected = [as_row(r) for r in [dict(timestamp=t, mac=m, host=h, signal=sg) for t, m, h, sg in db_rows(self.db)]]
        for case, script, failures, message in cases:
            with self.subTest(case):
                server = ScriptedHttp(script)
                try:
                    started = time.monotonic()
                    # Retry-After is followed up to --max-backoff
                    name, result = self.drain(server, "--delivery-timeout", "1000", "--max-failures", "10",
                                              "--http-header", "X-Router: r1", "--max-backoff", "3000")
                    elapsed = time.monotonic() - started
                finally:
                    server.stop()
                rows = [as_row(item) for item in server.rows()]
                self.assertEqual(rows, expected, "every row once, in order, in the answered batches")
                self.assertEqual(self.confirmed(name), 600)
                self.assertIn(f"6 batches, 600 rows delivered, {failures} deliveries failed", result.stderr)
                self.assertEqual(len(server.bodies), 6 + failures)
                if message:
                    self.assertEqual(result.stderr.count("delivery to"), 1, result.stderr)
                    self.assertIn(message, result.stderr)
                if case == "429 with Retry-After":
                    self.assertGreater(elapsed, 1.0, "Retry-After honoured")
                if case in ("a 400", "a 413"):
                    self.assertGreater(elapsed, 3.0, "a refused batch is asked again after --max-backoff")
                headers = server.requests[-1][1]
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertRegex(headers["User-Agent"], r"^ds-host/\d+\.\d+\.\d+$")
                self.assertEqual(headers["X-Router"], "r1")
                if case == "all 200":
                    self.assertEqual(len({port for port, _ in server.requests}), 1, "one connection kept alive")

    def test_a_failure_through_a_proxy_names_it(self):
        closed = free_port()  # nothing listens there
        env = dict(os.environ, http_proxy=f"http://proxyuser:proxypass@127.0.0.1:{closed}", no_proxy="")
        result = self.host("--drain", "--name", self.name("proxy"), "-o", f"wifi_db={self.db}", "--max-failures", "1",
                           "--http", "http://collector.invalid/scan", check=False, env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"(through the proxy http://127.0.0.1:{closed})", result.stderr)
        self.assertNotIn("proxypass", result.stderr)

    def test_compressed_bodies(self):
        expected = [as_row(r) for r in [dict(timestamp=t, mac=m, host=h, signal=sg) for t, m, h, sg in db_rows(self.db)]]
        sizes = {}
        for how in ("none", "gzip", "zstd"):
            with self.subTest(how):
                server = ScriptedHttp()
                try:
                    self.drain(server, "--http-compress", how)
                finally:
                    server.stop()
                self.assertEqual([as_row(item) for item in server.rows()], expected)
                headers = server.requests[-1][1]
                self.assertEqual(headers.get("Content-Encoding"), None if how == "none" else how)
                sizes[how] = sum(server.wire_bytes)
        self.assertEqual(sizes["none"], sum(len(b.encode()) for b in server.bodies))
        for how in ("gzip", "zstd"):
            self.assertLess(sizes[how], sizes["none"] / 3, f"{how}: {sizes}")
        refused = self.host("--drain", "--http-compress", "brotli", "--http", server.url(), check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--http-compress expects none, gzip or zstd, got 'brotli'", refused.stderr)

    def test_query_token_is_never_shown(self):
        server = ScriptedHttp([("status", 500, {}, "")] * 2)
        self.addCleanup(server.stop)
        name = self.name("token")
        metrics = self.path("m.prom")
        config = self.write("token.json", json.dumps({"instances": [{
            "name": name, "http": server.url("/scan?token=SECRET-T0KEN&site=lab"),
            "options": {"wifi_db": self.db, "wifi_segments": 100}}]}))
        check = self.host("--check", "--config", config)
        host = self.start("--config", config, "--interval", "20", "--max-backoff", "50", "--progress", "always",
                          "--metrics-file", metrics, "--metrics-interval", "1")
        with open(f"/proc/{host.pid}/cmdline", "rb") as f:
            cmdline = f.read().decode(errors="replace")
        wait_until(lambda: len(server.rows()) == 600, what="every row at the collector")
        wait_until(lambda: os.path.exists(metrics) and "600" in open(metrics).read(), what="the metrics written")
        status = self.host("status", "--config", config)
        _, err = host.stop()
        shown = {"--check": check.stdout + check.stderr, "cmdline": cmdline, "log and progress": err,
                 "metrics": open(metrics).read(), "status": status.stdout}
        for where, text in shown.items():
            self.assertNotIn("SECRET-T0KEN", text, where)
        self.assertIn("/scan?token=\u2026&site=\u2026", err)
        self.assertIn("/scan?token=\u2026&site=\u2026", check.stdout)

    def test_a_refusing_collector_shows_in_status_and_metrics(self):
        server = ScriptedHttp([("status", 400, {}, "schema mismatch")] * 100000)
        self.addCleanup(server.stop)
        name = self.name("refusing")
        metrics = self.path("m.prom")
        args = ["--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=100"]
        host = self.start(*args, "--interval", "20", "--max-backoff", "50", "--http", server.url(),
                          "--metrics-file", metrics, "--metrics-interval", "1")
        gauge = re.compile(r'^ds_host_last_failure_timestamp_seconds\{instance="[^"]+",plugin="wifiscan"\} (\S+)$', re.M)

        def failing_since():
            found = gauge.search(open(metrics).read()) if os.path.exists(metrics) else None
            return float(found.group(1)) if found else None
        wait_until(lambda: (failing_since() or 0) > 0, what="the failure in the metrics")
        self.assertAlmostEqual(failing_since(), time.time(), delta=TIMEOUT)
        status = self.host("status", *args).stdout
        self.assertRegex(status, r"failing since +\d+ s ago: http://127\.0\.0\.1:\d+/scan: refused by the "
                                 r"collector \(HTTP 400: schema mismatch\); the batch is kept")
        record = json.loads(self.host("status", *args, "--json").stdout)
        self.assertGreater(record["failing_since"], 0)
        self.assertIn("HTTP 400", record["last_failure"])
        with server.lock:
            server.script.clear()  # the collector takes them again
        wait_until(lambda: len(server.rows()) == 600, what="every row once the collector takes them")
        wait_until(lambda: failing_since() == 0, what="the metrics after the recovery")
        self.assertNotIn("failing since", self.host("status", *args).stdout)
        self.assertEqual(host.stderr().count("refused by the collector"), 1, "once per run of failures")

    def test_client_certificate(self):
        tls = self.path("tls")
        os.mkdir(tls)
        ca, client = certificate_authority(tls), None
        client = issue_certificate(tls, ca, "router1")
        server = ScriptedHttp(tls_dir=tls, client_ca=ca[0])
        self.addCleanup(server.stop)
        _, without = self.drain(server, "--http-ca", server.cert, "--max-failures", "1", check=False)
        self.assertEqual(without.returncode, 1, without.stderr)
        self.assertEqual(server.rows(), [])
        self.drain(server, "--http-ca", server.cert, "--http-cert", client[0], "--http-key", client[1])
        self.assertEqual(len(server.rows()), 600)

    def test_nothing_is_committed_while_the_collector_refuses(self):
        server = ScriptedHttp([("status", 500, {}, "")] * 3)
        try:
            name, result = self.drain(server, "--max-failures", "3", check=False)
        finally:
            server.stop()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.confirmed(name), 0)
        self.assertIn("stopped after 3 failed deliveries in a row", result.stderr)

    def test_credentials_are_never_printed(self):
        server = ScriptedHttp([("status", 500, {}, "")] * 2)
        headers = self.write("headers", "Authorization: Bearer tok3n\r\n\nX-Router: r7\n")
        try:
            name = self.name("secret")
            result = self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "--interval", "10",
                               "--max-failures", "2", "--http", server.url(), "--http-header-file", headers,
                               "--http-header", "X-Other: tok3n-too", check=False)
            check = self.host("--check", "--name", name, "-o", f"wifi_db={self.db}", "--http", server.url(),
                              "--http-header-file", headers)
        finally:
            server.stop()
        for text in (result.stderr, check.stdout, check.stderr):
            self.assertNotIn("tok3n", text)
        self.assertIn(f"http://127.0.0.1:{server.port}/scan", check.stdout)
        self.assertEqual(server.requests[0][1]["Authorization"], "Bearer tok3n", "the CR LF stripped")
        self.assertEqual(server.requests[0][1]["X-Router"], "r7")
        self.assertEqual(server.requests[0][1]["X-Other"], "tok3n-too")

    def test_secrets_refused_where_process_lists_show_them(self):
        # a password in the URL, however it is written, is refused and never echoed
        for user_info in ("user:hun%40ter%3A2%2F!@", "user:hunter2@", ":hunter2@",
                          # unencoded, a password that a URL parser takes for a path, query or fragment
                          "user:hun/ter2@", "user:hun?ter2@", "user:hun#ter2@", "user:hu@n/ter2@"):
            with self.subTest(user_info):
                result = self.host("--check", "-o", f"wifi_db={self.db}", "--http",
                                   f"http://{user_info}127.0.0.1:1/scan", check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("a password in the URL would show in process lists", result.stderr)
                for secret in ("hun%40ter", "hun@ter", "ter%3A2", "ter:2", "hunter2", "ter2"):
                    self.assertNotIn(secret, result.stderr)
        bad = self.write("bad-headers", "Authorization Bearer s3cr3t\n")
        cases = [(bad, "line 1 is not 'Name: value'"), (self.path("absent"), "cannot read"),
                 (self.dir.name, "not a regular file")]
        for path, message in cases:
            with self.subTest(path):
                result = self.host("--check", "-o", f"wifi_db={self.db}", "--http", "http://127.0.0.1:1/scan",
                                   "--http-header-file", path, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("s3cr3t", result.stderr)

    def test_retry_after_beyond_32_bits_and_as_a_date(self):
        def in_four_seconds():
            return email.utils.formatdate(time.time() + 4, usegmt=True)
        for case, value in (("seconds beyond 32-bit milliseconds", lambda: "4294968"),
                            ("an HTTP-date", in_four_seconds)):
            with self.subTest(case):
                server = ScriptedHttp([("status", 429, {"Retry-After": value()}, "")])
                try:
                    started = time.monotonic()
                    self.drain(server, "--max-backoff", "2000", "--max-failures", "3")
                    elapsed = time.monotonic() - started
                finally:
                    server.stop()
                # followed, up to --max-backoff (2 s); the back-off alone would pause 10 ms
                self.assertGreater(elapsed, 1.5)
                self.assertEqual(len(server.rows()), 600)

    def test_https_verifies_the_peer(self):
        server = ScriptedHttp([], tls_dir=self.dir.name)
        try:
            name, refused = self.drain(server, "--max-failures", "1", check=False)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("certificate", refused.stderr)
            self.assertEqual(server.delivered, [])
            name, trusted = self.drain(server, "--http-ca", server.cert, name=name)
        finally:
            server.stop()
        self.assertEqual(len(server.rows()), 600)

    def test_from_a_configuration_file(self):
        server = ScriptedHttp()
        config = self.path("http.json")
        with open(config, "w") as f:
            json.dump({"instances": [{"name": self.name("cfg"), "http": server.url(),
                                      "options": {"wifi_db": self.db, "wifi_segments": 200}}]}, f)
        try:
            self.host("--drain", "--config", config)
        finally:
            server.stop()
        self.assertEqual(len(server.bodies), 3)
        self.assertEqual(len(server.rows()), 600)

    def test_bad_urls_are_refused_before_anything_runs(self):
        for url, message in [("ftp://x/y", "expects an http:// or https:// URL"), ("http://", "not a URL")]:
            with self.subTest(url):
                result = self.host("--drain", "-o", f"wifi_db={self.db}", "--http", url, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)


class MqttCollector(HostTest):
    """--mqtt against a mosquitto broker started here, and a subscriber."""

    def setUp(self):
        super().setUp()
        self.broker = Broker(self.dir.name)
        self.env = {**os.environ, "DS_MQTT_PASSWORD": Broker.password}

    def tearDown(self):
        self.broker.close()
        super().tearDown()

    def wait_for(self, count):
        """The rows the subscriber received, once there are at least count."""
        return wait_until(lambda: (lambda rows: rows if len(rows) >= count else None)(self.broker.rows()),
                          what=lambda: f"{len(self.broker.rows())} of {count} rows at the subscriber")

    def test_every_row_in_order(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 1000, "--seed", 32)
        self.host("--drain", "--name", self.name("mqtt"), "-o", f"wifi_db={db}", "-o", "wifi_segments=64",
                  "--mqtt", self.broker.url(), env=self.env)
        rows = [as_row(r) for r in self.wait_for(1000)]
        self.assertEqual(rows, db_rows(db))

    def test_broker_stopped_and_started_again(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 300, "--seed", 33)
        name = self.name("restart")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "50",
                          "--max-backoff", "200", "--delivery-timeout", "1000", "--mqtt", self.broker.url(),
                          env=self.env)
        wait_until(lambda: os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)) and self.confirmed(name) == 300,
                   what="the first 300 rows confirmed")
        # the subscriber has them too: what the broker still held for it would
        # come again from its saved session, a repeat that is no host's
        first = set(db_rows(db))
        wait_until(lambda: set(map(as_row, self.broker.rows())) >= first, what="the first 300 rows at the subscriber")
        # the outage is in place before the rows the host delivers next exist
        self.broker.stop_broker()
        sim("append", db, "--rows", 200, "--seed", 40)
        host.wait_for_stderr(f"delivery to mqtt://127.0.0.1:{self.broker.port}/wifi/scan failed")
        self.broker.start()
        expected = db_rows(db)
        wait_until(lambda: set(map(as_row, self.broker.rows())) >= set(expected), what="rows missing after the outage")
        wait_until(lambda: self.confirmed(name) == 500, what="the last rows confirmed")
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        rows = [as_row(r) for r in self.broker.rows()]
        self.assertEqual(set(rows), set(expected), "nothing lost, nothing invented")
        summary = re.search(r"\d+ batches, 500 rows delivered, ([1-9]\d*) deliveries failed", err)
        self.assertIsNotNone(summary, err)
        # only a batch in flight when a delivery failed may be sent twice: at most one per failed
        # attempt (the first, cut by the outage; then one per acknowledgement that a loaded machine
        # made late). Counted as the broker got them from the host: what the broker sends its
        # subscriber again from its saved session is no repeat of the host's.
        failed = int(summary.group(1))
        self.broker.stop_broker()
        batches = len(set(self.broker.messages()))
        self.assertLessEqual(self.broker.publishes_from(f"ds-host-{name}") - batches, failed,
                             "repeats beyond the batches in flight")
        self.assertNotIn("router@", err, "shown without user-info")

    def test_killed_ten_times_during_live_writes(self):
        db = self.path("scan.db")
        sim("create", db, "--seed", 34)
        writer = subprocess.Popen([*RUNNER, SIM, "live", db, "--rate", "400", "--rows", "2000", "--seed", "35"],
                                  stderr=subprocess.DEVNULL)
        name = self.name("killed")
        args = ["--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=32", "--interval", "20",
                "--mqtt", self.broker.url()]
        rng = random.Random(36)
        for _ in range(10):
            proc = subprocess.Popen([*RUNNER, HOST, *args], stderr=subprocess.DEVNULL, env=self.env)
            time.sleep(rng.uniform(0.1, 0.4))
            proc.kill()
            proc.wait()
        writer.wait(timeout=120)
        self.host("--drain", *args, env=self.env)
        expected = db_rows(db)
        wait_until(lambda: set(map(as_row, self.broker.rows())) >= set(expected), what="rows missing")
        rows = [as_row(r) for r in self.broker.rows()]
        self.assertEqual(set(rows), set(expected), "every row at least once, nothing invented")
        repeats = len(rows) - len(set(rows))
        self.assertLessEqual(repeats, 10 * 32, "repeats within one batch per kill")

    def test_wrong_password(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 50, "--seed", 37)
        name = self.name("badpw")
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "--max-failures", "2",
                           "--interval", "10", "--mqtt", self.broker.url(), check=False,
                           env={**os.environ, "DS_MQTT_PASSWORD": "wrong"})
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the broker refused the connection: Not authorized", result.stderr)
        self.assertNotIn("wrong", result.stderr.replace("went wrong", ""))
        self.assertEqual(self.confirmed(name), 0, "nothing committed")
        self.assertEqual(self.broker.messages(), [])

    def test_password_file_and_no_password_in_the_url(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 38)
        password_file = self.path("pw")
        with open(password_file, "w") as f:
            f.write(Broker.password + "\n")
        self.host("--drain", "--name", self.name("pwfile"), "-o", f"wifi_db={db}", "-o", "wifi_segments=20",
                  "--mqtt", self.broker.url(), "--mqtt-password-file", password_file, env=dict(os.environ))
        self.assertEqual(len(self.wait_for(20)), 20)
        refused = self.host("--drain", "-o", f"wifi_db={db}", "--mqtt",
                            f"mqtt://router:{Broker.password}@127.0.0.1:{self.broker.port}/t", check=False,
                            env=self.env)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("a password in the URL would show in process lists", refused.stderr)
        self.assertNotIn(Broker.password, refused.stderr)

    def test_idle_connection_is_kept_alive(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 41)
        name = self.name("idle")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "50",
                          "--mqtt-keepalive", "5", "--mqtt", self.broker.url(), env=self.env)
        self.wait_for(20)
        # idle past 1.5 times the keepalive, when a broker drops a silent client: two pings answered
        client = f"ds-host-{name}"
        wait_until(lambda: self.broker.log().count(f"Received PINGREQ from {client}") >= 2, timeout=TIMEOUT,
                   what="two keepalive pings")
        sim("append", db, "--rows", 10, "--seed", 42)
        self.wait_for(30)
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertIn(" 0 deliveries failed", err)
        self.assertNotIn("error:", err)
        log = self.broker.log()
        self.assertNotIn(f"Client {client} has exceeded timeout", log)
        self.assertEqual(log.count(f"as {client} "), 1, "one connection for the host's life")
        self.assertEqual(len(self.broker.messages()), 3, "each batch once")

    def test_paused_broker_each_batch_at_most_once_per_attempt(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 10, "--seed", 43)
        name = self.name("paused")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "50",
                          "--max-backoff", "300", "--delivery-timeout", "1000", "--connect-timeout", "500",
                          "--mqtt", self.broker.url(), env=self.env)
        self.wait_for(10)
        os.kill(self.broker.broker.pid, signal.SIGSTOP)  # the pause is in place before the next rows exist
        try:
            sim("append", db, "--rows", 30, "--seed", 44)
            host.wait_for_stderr("no acknowledgement within 1000 ms")
        finally:
            os.kill(self.broker.broker.pid, signal.SIGCONT)
        wait_until(lambda: set(map(as_row, self.broker.rows())) >= set(db_rows(db)), what="every row after the pause")
        wait_until(lambda: self.confirmed(name) == 40, what="the last rows confirmed")
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        failed = int(re.search(r"40 rows delivered, (\d+) deliveries failed", err).group(1))
        self.broker.stop_broker()
        batches = len(set(self.broker.messages()))
        self.assertLessEqual(self.broker.publishes_from(f"ds-host-{name}") - batches, failed,
                             "a batch published again only by an attempt after a failure")

    def test_connect_bounded_by_the_connect_timeout(self):
        silent = socket.socket()  # accepts connections in the kernel and never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        started = time.monotonic()
        result = self.host("--drain", "--name", self.name("silent"), "-o", f"wifi_db={db}", "--max-failures", "1",
                           "--connect-timeout", "300", "--delivery-timeout", "600000",
                           "--mqtt", f"mqtt://127.0.0.1:{silent.getsockname()[1]}/t", check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no answer to the connection within 300 ms", result.stderr)
        self.assertLess(time.monotonic() - started, TIMEOUT, "not the delivery time-out")

    def test_refusals_in_the_acknowledgement(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 45)
        acl = self.write("acl", f"user {Broker.user}\ntopic readwrite {Broker.topic}\ntopic readwrite {Broker.probe_topic}\n")
        os.mkdir(self.path("strict"))
        strict = Broker(self.path("strict"), extra=f"acl_file {acl}\nmax_packet_size 2000\n")
        self.addCleanup(strict.close)
        denied = f"mqtt://{Broker.user}@127.0.0.1:{strict.port}/wifi/denied"
        cases = [  # (extra arguments, the message, committed)
            (["-o", "wifi_segments=5", "--mqtt", denied],
             "the broker refused the batch: Not authorized (reason code 0x87)", False),
            (["-o", "wifi_segments=64", "--mqtt", strict.url()],
             "is larger than the broker takes (its Maximum Packet Size is 2000 bytes); give a smaller wifi_segments",
             False),
            # MQTT 3.1.1 has no refusal in its acknowledgement: the broker drops the batch unsaid
            (["-o", "wifi_segments=5", "--mqtt-protocol", "3.1.1", "--mqtt", denied], None, True),
        ]
        for args, message, committed in cases:
            with self.subTest(args=args):
                name = self.name("refused")
                result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "--max-failures", "1", *args,
                                   check=False, env=self.env)
                if message:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(message, result.stderr)
                self.assertEqual(self.confirmed(name) == 30, committed, result.stderr)

    def test_refused_at_the_start(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        empty = self.write("empty-pw", "\n")
        good = self.write("pw", Broker.password + "\n")
        cases = [  # (arguments, environment has a password, the message)
            (["--mqtt", f"mqtt://127.0.0.1:{self.broker.port}/$SYS/x"], False, "names a topic starting with '$'"),
            (["--mqtt", self.broker.url(), "--mqtt-password-file", self.path("missing")], False,
             f"--mqtt-password-file: cannot read '{self.path('missing')}': No such file or directory"),
            (["--mqtt", self.broker.url(), "--mqtt-password-file", self.dir.name], False, "not a regular file"),
            (["--mqtt", self.broker.url(), "--mqtt-password-file", empty], False, "has no password in its first line"),
            (["--mqtt", self.broker.url(), "--mqtt-password-file", good], True,
             "comes from DS_MQTT_PASSWORD or --mqtt-password-file, not both"),
            (["--mqtt", self.broker.url(), "--mqtt-protocol", "4"], False, "--mqtt-protocol expects 5 or 3.1.1"),
            (["--mqtt", self.broker.url(), "--mqtt-keepalive", "2"], False, "--mqtt-keepalive expects seconds (5..65535)"),
            (["--mqtt", "mqtt://[::1/t"], False, "has an IPv6 address without its ']'"),
        ]
        for args, with_password, message in cases:
            with self.subTest(args=args):
                env = dict(os.environ)
                env.pop("DS_MQTT_PASSWORD", None)
                if with_password:
                    env["DS_MQTT_PASSWORD"] = Broker.password
                result = self.host("--drain", "-o", f"wifi_db={db}", *args, check=False, env=env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn(Broker.password, result.stderr)

    def test_client_certificate(self):
        tls = self.path("tls")
        os.mkdir(tls)
        ca = certificate_authority(tls)
        server_cert = issue_certificate(tls, ca, "broker", ip="127.0.0.1")
        client = issue_certificate(tls, ca, "router1")
        port = free_port()
        os.mkdir(self.path("tlsbroker"))
        broker = Broker(self.path("tlsbroker"), extra=f"listener {port} 127.0.0.1\ncafile {ca[0]}\n"
                        f"certfile {server_cert[0]}\nkeyfile {server_cert[1]}\nrequire_certificate true\n")
        self.addCleanup(broker.close)
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 47)
        url = f"mqtts://{Broker.user}@127.0.0.1:{port}/{Broker.topic}"
        without = self.host("--drain", "--name", self.name("nocert"), "-o", f"wifi_db={db}", "--max-failures", "1",
                            "--mqtt", url, "--mqtt-ca", ca[0], check=False, env=self.env)
        self.assertEqual(without.returncode, 1, without.stderr)
        self.host("--drain", "--name", self.name("cert"), "-o", f"wifi_db={db}", "-o", "wifi_segments=20",
                  "--mqtt", url, "--mqtt-ca", ca[0], "--mqtt-cert", client[0], "--mqtt-key", client[1], env=self.env)
        wait_until(lambda: len(broker.rows()) >= 20, what="the rows at the subscriber")
        self.assertEqual(len(broker.rows()), 20)

    def test_password_file_written_with_crlf(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 12, "--seed", 46)
        crlf = self.write("pw-crlf", Broker.password + "\r\n")
        env = dict(os.environ)
        env.pop("DS_MQTT_PASSWORD", None)
        self.host("--drain", "--name", self.name("crlf"), "-o", f"wifi_db={db}", "-o", "wifi_segments=12",
                  "--mqtt", self.broker.url(), "--mqtt-password-file", crlf, env=env)
        self.assertEqual(len(self.wait_for(12)), 12)

    def test_from_a_configuration_file(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 40, "--seed", 39)
        config = self.path("mqtt.json")
        with open(config, "w") as f:
            json.dump({"instances": [{"name": self.name("cfg"), "mqtt": self.broker.url(),
                                      "options": {"wifi_db": db, "wifi_segments": 8}}]}, f)
        self.host("--drain", "--config", config, env=self.env)
        self.assertEqual([as_row(r) for r in self.wait_for(40)], db_rows(db))


class Simulator(HostTest):
    """wifiscan-sim: numbers checked, --duration kept, no file left by a failure,
    live rows stamped by the clock."""

    def sim_result(self, *args):
        return subprocess.run([*RUNNER, SIM, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT)

    def test_bad_numbers_and_a_missing_database(self):
        db = self.path("scan.db")
        sim("create", db)
        missing = self.path("missing.db")
        cases = [
            (["live", db, "--rate", "nan"], "--rate expects a number in 0..1000000000, got 'nan'"),
            (["live", db, "--rate", "inf"], "got 'inf'"),
            (["create", self.path("new.db"), "--rows", "1e20"], "--rows expects a whole number"),
            (["create", self.path("new.db"), "--rows", "2.5"], "--rows expects a whole number"),
            (["append", missing, "--rows", "5"], f"no database at {missing}"),
            (["live", missing, "--rate", "10"], f"no database at {missing}"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.sim_result(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(missing), "no file made where none was")
                self.assertFalse(os.path.exists(self.path("new.db")))

    def test_a_population_of_devices(self):
        """--devices N: every row is one of N devices, its MAC always with the
        same host name; without it every row has a MAC of its own."""
        population = self.path("population.db")
        sim("create", population, "--rows", "2000", "--devices", "10", "--seed", "5")
        sim("append", population, "--rows", "1000", "--devices", "10", "--seed", "6")
        alone = self.path("alone.db")
        sim("create", alone, "--rows", "2000", "--seed", "5")
        with sqlite3.connect(population) as c:
            pairs = c.execute("SELECT mac_address, hostname, count(*) FROM wifi_scanner_data "
                              "GROUP BY mac_address, hostname").fetchall()
            macs = {mac for mac, _, _ in pairs}
        self.assertEqual(len(pairs), len(macs), "a device keeps its host name")
        self.assertEqual(len(macs), 20, "ten devices per run")
        self.assertTrue(all(count > 50 for _, _, count in pairs), pairs)
        with sqlite3.connect(alone) as c:
            distinct, = c.execute("SELECT count(DISTINCT mac_address) FROM wifi_scanner_data").fetchone()
        self.assertEqual(distinct, 2000)
        result = self.sim_result("create", self.path("none.db"), "--devices", "0")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--devices expects a whole number in 1..1000000", result.stderr)

    def test_live_keeps_its_duration_and_the_clock(self):
        db = self.path("scan.db")
        sim("create", db)
        started = time.monotonic()
        result = self.sim_result("live", db, "--rate", "1e9", "--duration", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        # at any rate: it ran for its second, not for the billion rows (30 s: a loaded machine, qemu)
        self.assertLess(time.monotonic() - started, 30)
        before = time.time()
        self.assertEqual(self.sim_result("live", db, "--rate", "200", "--rows", "50").returncode, 0)
        with sqlite3.connect(db) as c:
            newest, = c.execute("SELECT max(timestamp) FROM wifi_scanner_data").fetchone()
            stamps = [t for t, in c.execute("SELECT timestamp FROM wifi_scanner_data ORDER BY id")]
        self.assertLessEqual(newest, time.time() + 1, "no row stamped in the future")
        self.assertGreaterEqual(newest, int(before))
        self.assertEqual(stamps, sorted(stamps), "never before an earlier row")


class Describe(HostTest):
    def test_describe_lists_the_record(self):
        result = self.host("describe")
        for text in ["wifiscan 7.23.2: Input plugin for wifi scanner information", "wifi_segments",
                     "range 0..512", "3 = signal (Signal strength)", "date_iso_8601", "range -100..-1",
                     '--http URL (configuration file: "http")', '--mqtt URL (configuration file: "mqtt")']:
            self.assertIn(text, result.stdout)


if __name__ == "__main__":
    unittest.main()


class ConfigurationFile(HostTest):
    def test_host_settings_variables_and_precedence(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 4)
        fail = self.write("fail.sh", "#!/bin/sh\ncat > /dev/null\nexit 3\n", executable=True)
        one, three = self.name("one"), self.name("three")
        config = self.write("c.json", json.dumps({
            "host": {"interval": 10, "max_backoff": 20, "max_failures": 3, "exec": fail},
            "instances": [{"name": one, "label": "cost: $$5", "max_failures": 1,
                           "options": {"wifi_db": "${DS_E2E_DB}"}},
                          {"name": three, "options": {"wifi_db": "${DS_E2E_UNSET:-" + db + "}"}}]}))
        env = dict(os.environ, DS_E2E_DB=db)
        env.pop("DS_E2E_UNSET", None)
        check = self.host("--check", "--config", config, env=env)
        self.assertIn(f"instance {one} (label cost: $5)", check.stdout)
        self.assertEqual(check.stdout.count(f'wifi_db              "{db}"'), 2)
        # the failing command is the host's output; each instance stops after its own count
        result = self.host("--drain", "--config", config, env=env, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"instance '{one}' stopped after 1 failed deliveries", result.stderr)
        self.assertIn(f"instance '{three}' stopped after 3 failed deliveries", result.stderr)
        # a flag on the command line is over the file's host object and its instances
        result = self.host("--drain", "--config", config, "--max-failures", "2", env=env, check=False)
        self.assertIn(f"instance '{one}' stopped after 2 failed deliveries", result.stderr)
        self.assertIn(f"instance '{three}' stopped after 2 failed deliveries", result.stderr)

    def test_refused_files(self):
        fifo = self.path("fifo.json")
        os.mkfifo(fifo)
        huge = self.path("huge.json")
        with open(huge, "w") as f:
            f.truncate(16 * 1024 * 1024 + 1)  # sparse: never read
        cases = [  # (file, message)
            (fifo, f"configuration file '{fifo}' is not a regular file"),
            (huge, f"configuration file '{huge}' is larger than 16 MiB"),
            (self.write("nul.json", '{"instances": [{"options": {"wifi_db": "/tmp/x\\u0000junk"}}]}'),
             "instances[0].options.wifi_db: a text with a NUL byte"),
            (self.write("twice.json", '{"instances": [{"name": "a"}], "instances": []}'),
             "instances: the key is given twice"),
            (self.write("line.json", '{"instances": [\n  {"name": "a",}\n]}'),
             "line.json:2:16: syntax error while parsing object key"),
            (self.write("top.json", '{"instances": [{"name": "a"}], "hots": {}}'), "hots: unknown key (did you mean host?)"),
            (self.write("host.json", '{"host": {"intervall": 5}, "instances": [{"name": "a"}]}'),
             "host.intervall: unknown key (did you mean interval?)"),
            (self.write("ca.json", json.dumps({"instances": [{"http": "https://127.0.0.1:9/s",
                                                              "http_ca": self.path("missing-ca.pem")}]})),
             f"instances[0].http_ca: --http-ca: cannot read '{self.path('missing-ca.pem')}': No such file"),
            (self.write("mqttca.json", json.dumps({"host": {"mqtt_ca": self.dir.name}, "instances": [{}]})),
             f"host.mqtt_ca: --mqtt-ca: cannot read '{self.dir.name}': not a regular file"),
            (self.write("var.json", '{"instances": [{"options": {"wifi_db": "${DS_E2E_UNSET:?set the database}"}}]}'),
             "instances[0].options.wifi_db: DS_E2E_UNSET: set the database"),
        ]
        env = dict(os.environ)
        env.pop("DS_E2E_UNSET", None)
        for path, message in cases:
            with self.subTest(path=path):
                result = self.host("--check", "--config", path, env=env, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("ds-host: "), lines[0])
                self.assertIn(message, lines[0])


class Preflight(HostTest):
    def test_check_lists_every_problem_and_creates_nothing(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        not_db = self.write("not.db", "hello, no database\n")
        no_table = self.path("other.db")
        with sqlite3.connect(no_table) as c:
            c.execute("CREATE TABLE other (x)")
        scan_table_gone = self.path("gone.db")
        sim("create", scan_table_gone, "--rows", 1)
        with sqlite3.connect(scan_table_gone) as c:
            c.execute("DROP TABLE wifi_scanner_data")
        names = [self.name(f"pre{i}") for i in range(7)]
        instances = [
            ({"options": {"wifi_db": self.path("missing.db")}},
             f"database '{self.path('missing.db')}': database missing: No such file or directory"),
            ({"options": {"wifi_db": not_db}}, f"database '{not_db}': not a database"),
            ({"options": {"wifi_db": no_table}}, f"database '{no_table}': no fingerprint (no metadata table"),
            ({"options": {"wifi_db": scan_table_gone}}, f"database '{scan_table_gone}': no such table: wifi_scanner_data"),
            ({"options": {"wifi_db": db}, "output_file": self.path("nodir/out.jsonl")},
             f"output file: the directory '{self.path('nodir')}' does not exist"),
            ({"options": {"wifi_db": db}, "output_file": self.dir.name}, f"the output file '{self.dir.name}' is a directory"),
            ({"options": {"wifi_db": db}, "mqtt": "mqtts://router@127.0.0.1/t"},
             "the MQTT URL names a user, but no password is set"),
        ]
        problems = [f"ds-host: instance '{name}': {message}" for name, (_, message) in zip(names, instances)]
        documents = [dict(item, name=name) for name, (item, _) in zip(names, instances)]
        for bad_name in ("a/b", ".", ""):
            documents.append({"name": bad_name, "options": {"wifi_db": db}})
            problems.append(f"ds-host: instance '{bad_name}': the name is no file name")
        config = self.write("pre.json", json.dumps({"instances": documents}))
        env = dict(os.environ)
        env.pop("DS_MQTT_PASSWORD", None)
        result = self.host("--check", "--config", config, env=env, check=False)
        self.assertEqual(result.returncode, 2, result.stderr)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), len(problems), result.stderr)
        for line, problem in zip(lines, problems):
            self.assertTrue(line.startswith(problem), f"{line!r} does not start with {problem!r}")
        for name in names:
            self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)))
            self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, ".wifiscan_" + name + ".lock")))
        self.assertFalse(os.path.exists(self.path("nodir")))

    def test_options_that_do_nothing_are_warned_of(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        names = [self.name(f"warn{i}") for i in range(3)]
        config = self.write("warn.json", json.dumps({"instances": [
            {"name": names[0], "options": {"wifi_db": db, "wifi_filter_mac": ["02:00:00:00:00:01"]}},
            {"name": names[1], "options": {"wifi_db": db, "wifi_segments": 0}},
            {"name": names[2], "options": {"wifi_db": db, "wifi_filter": "name"}}]}))
        result = self.host("--check", "--config", config)
        self.assertEqual(result.stderr.strip().splitlines(), [
            f"ds-host: warning: instance '{names[0]}': option wifi_filter_mac has 1 entries, but they filter "
            "nothing: wifi_filter is all (give wifi_filter=mac)",
            f"ds-host: warning: instance '{names[1]}': wifi_segments is 0: the instance hands over no rows",
            f"ds-host: warning: instance '{names[2]}': wifi_filter is name, but wifi_filter_name lists no value "
            "to compare"])
        # and when it runs
        drained = self.host("--drain", "--config", config, "--output-file", self.path("out.jsonl"), check=False)
        self.assertIn(f"ds-host: warning: instance '{names[1]}': wifi_segments is 0", drained.stderr)


class Reload(HostTest):
    def write_config(self, path, instances):
        with open(path + ".new", "w") as f:
            json.dump({"host": {"interval": 20}, "instances": instances}, f)
        os.rename(path + ".new", path)

    def test_only_what_changed_restarts_and_no_row_is_lost_or_repeated(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 100, "--seed", 6)
        a, b, c = self.name("a"), self.name("b"), self.name("c")
        outs = {n: self.path(n + ".jsonl") for n in (a, b, c)}

        def instance(name, segments=16):
            return {"name": name, "output_file": outs[name], "options": {"wifi_db": db, "wifi_segments": segments}}
        config = self.path("reload.json")
        self.write_config(config, [instance(a), instance(b)])
        writer = subprocess.Popen([*RUNNER, SIM, "live", db, "--rate", "300", "--rows", "900"],
                                  stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: writer.poll() is None and writer.kill())
        host = self.start("--config", config)
        self.wait_for_rows(outs[a], 1, host)
        self.wait_for_rows(outs[b], 1, host)
        reloads = [  # (what the file says, what the host says)
            ([instance(a), instance(b)], "0 added, 0 removed, 0 changed, 2 unchanged"),
            ([instance(a), instance(b, segments=7)], f"0 added, 0 removed, 1 changed ({b}), 1 unchanged"),
            (None, "refused, everything runs as before"),
            ([instance(b, segments=7), instance(c)], f"1 added ({c}), 1 removed ({a}), 0 changed, 1 unchanged"),
        ]
        for instances, said in reloads:
            if instances is None:
                with open(config, "w") as f:
                    f.write('{"instances": [')
            else:
                self.write_config(config, instances)
            os.kill(host.pid, signal.SIGHUP)
            host.wait_for_stderr(said)
        self.assertEqual(writer.wait(timeout=TIMEOUT), 0)
        every = db_rows(db)
        for name in (b, c):
            self.wait_for_rows(outs[name], len(every), host)
        os.kill(host.pid, signal.SIGTERM)
        self.assertEqual(host.proc.wait(timeout=TIMEOUT), 0, host.stderr())
        for name in (b, c):  # each row once: nothing delivered twice across the restarts
            self.assertEqual(output_rows(outs[name]), every, name)
        delivered_to_a = output_rows(outs[a])
        self.assertEqual(delivered_to_a, every[:len(delivered_to_a)], "a: each row once, until it was removed")
        self.assertEqual(host.stderr().count("refused"), 1, host.stderr())
        # the summary counts the removed instance's rows too
        self.assertIn(f" {len(delivered_to_a) + 2 * len(every)} rows delivered", host.stderr())

    def test_without_a_configuration_file_nothing_is_reloaded(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 10)
        out = self.path("out.jsonl")
        host = self.start("--name", self.name("plain"), "-o", f"wifi_db={db}", "--output-file", out,
                          "--interval", "20")
        self.wait_for_rows(out, 10, host)
        os.kill(host.pid, signal.SIGHUP)
        host.wait_for_stderr("SIGHUP: nothing to reload, the instances come from the command line (no --config)")
        sim("append", db, "--rows", 5)
        self.wait_for_rows(out, 15, host)
