"""End-to-end drains: ds-host with the real plug-in over databases made by
wifiscan-sim, every row delivered once, failed deliveries offered again,
instances beside each other, the simulator and describe."""

import fcntl
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

from harness import HostTest, TIMEOUT, output_rows, sim, wait_until
from scenario import CACHE_DIR, HOST, RUNNER, SIM, as_row, db_rows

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
        # and the host says why, once, and again in the summary
        why = f"its database '{missing}' cannot be opened: No such file or directory"
        self.assertEqual(result.stderr.count(f"bad': {why}"), 1, result.stderr)
        self.assertIn(f"bad' could not run: {why}", result.stderr)
        # the two messages of each failed run, repeated as often: one line for both
        counts = [int(m.group(1)) for m in
                  (re.search(r"instance '[^']*bad': (\d+) more times since they were shown: ", line)
                   for line in lines) if m]
        self.assertEqual(len(counts), 1, result.stderr)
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
        self.assertIn("1 batch, 2 rows delivered", result.stderr)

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

    def test_a_seed_fixes_the_rows_not_the_fingerprint(self):
        """Made again with one seed: the same rows, another database, unless
        --fixed-fingerprint asks for the seed's; replace too."""
        def made(name, command, *flags):
            db = self.path(name)
            if command == "replace":
                sim("create", db, "--rows", 1, "--seed", 8, "--fixed-fingerprint")
            sim(command, db, "--rows", 50, "--seed", 8, *flags)
            with sqlite3.connect(db) as c:
                fingerprint, = c.execute("SELECT fingerprint FROM metadata").fetchone()
                rows = c.execute("SELECT mac_address, hostname, signal_str FROM wifi_scanner_data "
                                 "ORDER BY id").fetchall()
            return fingerprint, rows

        first = made("a.db", "create")
        for name, command, flags, same_fingerprint in [
                ("b.db", "create", [], False),
                ("c.db", "replace", [], False),
                ("d.db", "create", ["--fixed-fingerprint"], False),
                ("e.db", "create", ["--fixed-fingerprint"], True),
                ("f.db", "replace", ["--fixed-fingerprint"], True)]:
            with self.subTest(name=name, command=command, flags=flags):
                fingerprint, rows = made(name, command, *flags)
                self.assertEqual(rows, first[1], "the seed's rows")
                if same_fingerprint:
                    self.assertEqual(fingerprint, fixed, "the seed's fingerprint")
                else:
                    self.assertNotEqual(fingerprint, first[0])
                if name == "d.db":
                    fixed = fingerprint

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
                     '--http URL (configuration file: "http")', '--mqtt URL (configuration file: "mqtt")',
                     "host is\nleft out of a row whose device's host name the scanner did not see"]:
            self.assertIn(text, result.stdout)


class FollowByFiles(HostTest):
    """A following host runs as soon as a database's files change: with an
    --interval of a day, new rows, a WAL database's and a database replaced
    by a rename still arrive."""

    def test_changes_start_a_run_at_once(self):
        for journal in ("rollback", "wal"):
            with self.subTest(journal):
                db = self.path(f"scan-{journal}.db")
                sim("create", db, "--rows", 5, "--seed", 91, *(["--wal"] if journal == "wal" else []))
                out = self.path(f"out-{journal}.jsonl")
                host = self.start("--name", self.name("follow" + journal), "-o", f"wifi_db={db}",
                                  "-o", "wifi_segments=64", "--interval", "86400000", "--output-file", out)
                self.wait_for_rows(out, 5, host)
                sim("append", db, "--rows", 7, "--seed", 92)
                self.wait_for_rows(out, 12, host)
                sim("replace", db, "--rows", 3, "--seed", 93)
                rows = self.wait_for_rows(out, 15, host)
                self.assertEqual(rows[12:], db_rows(db))
                self.assertEqual(host.stop()[0], 0, host.stderr())


if __name__ == "__main__":
    unittest.main()
