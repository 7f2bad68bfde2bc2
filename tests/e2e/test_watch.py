"""End-to-end watching: ds-host status, the progress line and the metrics file."""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time
import unittest

from harness import HostTest, output_rows, sim, wait_until
from scenario import CACHE_DIR, HOST, RUNNER, db_rows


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
        self.assertRegex(text, r"rows waiting +2 \(oldest 20 years ago, newest 10 years ahead of the clock\)")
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
            values = {(s.name, s.labels["ds_instance"]): s.value for fam in families.values() for s in fam.samples}
            if (values[("ds_host_rows_delivered_total", names[0])], values[("ds_host_rows_delivered_total", names[1])],
                    values[("ds_host_rows_waiting", names[0])]) != (*delivered, 0):
                return None
            return families, values

        wait_until(lambda: values_once((2000, len(db_rows(db, strong)))), what="the first rows in the metrics")
        appended = time.time()
        sim("append", db, "--rows", 500, "--seed", 28)
        families, values = wait_until(lambda: values_once((2500, len(db_rows(db, strong)))),
                                      what="the appended rows in the metrics")
        read = time.time()
        host.stop()
        for fam in ("ds_host_rows_delivered", "ds_host_deliveries_failed", "ds_host_batches"):
            self.assertEqual(families[fam].type, "counter")
        for fam in ("ds_host_last_confirmed_row_id", "ds_host_rows_waiting",
                    "ds_host_oldest_waiting_row_timestamp_seconds", "ds_host_last_delivery_timestamp_seconds",
                    "ds_host_start_timestamp_seconds", "ds_host_instance_stopped"):
            self.assertEqual(families[fam].type, "gauge")
            self.assertTrue(families[fam].documentation)
        self.assertEqual(values[("ds_host_last_confirmed_row_id", names[0])], 2500)
        self.assertEqual(values[("ds_host_instance_stopped", names[0])], 0)
        # the last delivery came after the append: a time, not an age, so that a
        # file a stopped host left says how old it is
        self.assertGreaterEqual(values[("ds_host_last_delivery_timestamp_seconds", names[0])], appended - 1)
        self.assertLessEqual(values[("ds_host_last_delivery_timestamp_seconds", names[0])], read + 1)
        self.assertEqual(values[("ds_host_oldest_waiting_row_timestamp_seconds", names[0])], 0, "none waits")
        # Prometheus's own linter of the exposition format (scripts/deps installs it)
        with open(metrics, "rb") as f:
            lint = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True, text=True)
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
        self.assertFalse([f for f in os.listdir(self.dir.name) if ".tmp." in f], "no temporary file left")


class FolderWatch(HostTest):
    """The watch follows a database's folder through its life: removed and
    made again, made only after the start, and the folder of a link's
    target. A new row comes long before --interval, an hour, would ask."""

    def deliver_within(self, out, count, host, what):
        def enough():
            if not host.alive():
                raise AssertionError(f"ds-host ended before {what}: {host.stderr()}")
            return len(output_rows(out, complete_only=True)) >= count
        wait_until(enough, timeout=30, what=what)

    def test_a_new_row_is_heard_through_the_folders_life(self):
        def removed_and_made_again(folder, db, host, out):
            os.makedirs(folder)
            sim("create", db, "--rows", 3)
            host_started = host()
            self.deliver_within(out, 3, host_started, "the first rows")
            shutil.rmtree(folder)
            host_started.wait_for_stderr(f"the folder '{folder}' of its database is gone")
            os.mkdir(folder)
            sim("create", db, "--rows", 4)
            return host_started, 7

        def made_after_the_start(folder, db, host, out):
            host_started = host()
            host_started.wait_for_stderr("is missing: the instance waits for it")
            os.makedirs(folder)
            sim("create", db, "--rows", 4)
            return host_started, 4

        def a_link_into_another_folder(folder, db, host, out):
            target = self.path("elsewhere/scan.db")
            os.makedirs(os.path.dirname(target))
            os.makedirs(folder)
            os.symlink(target, db)
            sim("create", target, "--rows", 3)
            host_started = host()
            self.deliver_within(out, 3, host_started, "the first rows")
            sim("append", target, "--rows", 4)
            return host_started, 7

        cases = [removed_and_made_again, made_after_the_start, a_link_into_another_folder]
        for index, case in enumerate(cases):
            with self.subTest(case.__name__):
                folder = self.path(f"case{index}/data")
                db = os.path.join(folder, "scan.db")
                out = self.path(f"out{index}.jsonl")
                name = self.name("folder")
                # the first rows in one batch: no run follows it at once to see more
                host = lambda: self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=64",
                                          "--interval", "3600000", "--output-file", out)
                running, rows = case(folder, db, host, out)
                self.deliver_within(out, rows, running, f"{rows} rows in {out}, long before the interval")
                status, err = running.stop()
                self.assertEqual(status, 0, err)
                if case is removed_and_made_again:
                    self.assertIn("the changes of its database are heard again", err)


class OlderThanItsProgress(HostTest):
    def test_a_copy_restored_over_the_database_is_said(self):
        """An older copy keeps the fingerprint: its new rows would be taken
        as delivered. The log and status say so, with the way out."""
        db, copy = self.path("scan.db"), self.path("older.db")
        sim("create", db, "--rows", 5, "--seed", 91)
        shutil.copyfile(db, copy)
        name = self.name("older")
        args = ["--name", name, "-o", f"wifi_db={db}", "--output-file", self.path("out.jsonl")]
        self.host("--drain", *args)
        sim("append", db, "--rows", 5, "--seed", 92)
        first = self.host("--drain", *args)
        self.assertNotIn("older than the progress", first.stderr)
        shutil.copyfile(copy, db)
        restored = self.host("--drain", *args)
        self.assertIn("its database's highest row ID is 5, below the last confirmed 10: older than the "
                      "progress (restored from a copy?)", restored.stderr)
        self.assertEqual(restored.stderr.count("older than the progress"), 1)
        status = self.host("status", "--name", name, "-o", f"wifi_db={db}")
        self.assertIn("5 (below the last confirmed: older than the progress", status.stdout)
        record = json.loads(self.host("status", "--name", name, "-o", f"wifi_db={db}", "--json").stdout)
        self.assertTrue(record["older_than_progress"])


class AsAService(HostTest):
    """What the packaged service shows an operator outside it: its state
    folder bound onto /var/run/ds in a mount namespace of its own, a
    database made only after its start, a metrics file for another user."""

    def namespace_holder(self):
        """A mount namespace with a /var/lib of its own holding the service's
        state folder, kept while the returned process runs."""
        holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs tmpfs /var/lib && mkdir -m 700 /var/lib/ds-host && echo ready && exec cat"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.stdin.close(), holder.wait(), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "ready")
        return ["nsenter", "--mount", "--target", str(holder.pid)]

    def test_status_outside_the_service_finds_its_state_folder(self):
        if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"]).returncode != 0:
            self.skipTest("needs root and mount namespaces")
        db, out = self.path("scan.db"), self.path("out.jsonl")
        sim("create", db, "--rows", 30, "--seed", 95)
        name = self.name("service")
        outside = self.namespace_holder()
        # as the unit does: the state folder bound onto the cache directory, in the service's namespace only
        service = self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "50",
                             "--output-file", out,
                             prefix=[*outside, "unshare", "--mount", "sh", "-c",
                                     'mount --bind /var/lib/ds-host /var/run/ds && exec "$@"', "sh"])
        wait_until(lambda: len(output_rows(out, complete_only=True)) == 30, what="30 rows from the service")
        service.wait_for_stderr("ds-host: the cache directory /var/run/ds is /var/lib/ds-host, bound onto it in "
                                "the service's own mount namespace: the ID cache files and locks are in "
                                "/var/lib/ds-host outside it")
        args = ["status", "--name", name, "-o", f"wifi_db={db}"]
        cache = f"/var/lib/ds-host/wifiscan_{name}"

        def status_outside(*more):
            result = subprocess.run([*outside, *RUNNER, HOST, *args, *more], capture_output=True, text=True,
                                    timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            return result.stdout

        [seen] = [json.loads(line) for line in status_outside("--json").splitlines()]
        self.assertEqual((seen["last_confirmed"], seen["waiting"], seen["held_by"], seen["cache_file"]),
                         (30, 0, service.pid, cache))
        text = status_outside()
        for line in [f"  cache file      {cache} (the service's /var/run/ds/wifiscan_{name})",
                     "  last confirmed  30", f"  run by          process {service.pid}"]:
            self.assertIn(line, text)
        # where /var/run/ds is the cache directory itself, status reads it there
        [here] = self.status_json_here(args)
        self.assertEqual((here["cache_file"], here["held_by"], here["last_confirmed"]),
                         (f"/var/run/ds/wifiscan_{name}", None, 0))
        self.assertEqual(service.stop()[0], 0)
        # a stopped service's progress still found: its cache file is the one there
        [after] = [json.loads(line) for line in status_outside("--json").splitlines()]
        self.assertEqual((after["last_confirmed"], after["held_by"]), (30, None))

    def test_status_takes_the_runs_command_line(self):
        from collectors import ScriptedHttp, free_port
        db, aside = self.path("scan.db"), self.path("aside.jsonl")
        sim("create", db, "--rows", 20, "--seed", 98)
        down = f"http://127.0.0.1:{free_port()}/scan"  # nothing listens there
        second = ScriptedHttp([("status", 422, {}, "<html><title>bad row</title>")])
        self.addCleanup(second.stop)
        run = ["--name", self.name("cmdline"), "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "20",
               "--max-backoff", "50", "--http", down, "--http", second.url(), "--dead-letter-file", aside]
        host = self.start(*run)
        wait_until(lambda: len(second.delivered) >= 1, what="a batch at the second URL")
        status = self.host("status", *run)
        self.assertIn(f"  sending to      {second.url()}", status.stdout)
        self.assertIn(f"  set aside       1 refused batch in '{aside}'", status.stdout)
        [record] = [json.loads(line) for line in self.host("status", *run, "--json").stdout.splitlines()]
        self.assertEqual((record["sending_to"], record["set_aside"], record["held_by"]),
                         (second.url(), 1, host.pid))
        # what only a run does is refused, and so is a bad value of a run's flag
        for args, said in ((["--check"], "not --check"), (["--connect"], "not --connect"),
                           (["--interval", "x"], "--interval")):
            with self.subTest(args=args):
                result = self.host("status", *run, *args, check=False)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(said, result.stderr)
        host.stop()

    def status_json_here(self, args):
        result = self.host(*args, "--json")
        return [json.loads(line) for line in result.stdout.splitlines()]

    def test_a_database_missing_at_the_start_is_waited_for(self):
        db, out, metrics = self.path("later/scan.db"), self.path("out.jsonl"), self.path("m.prom")
        name = self.name("later")
        args = ["--name", name, "-o", f"wifi_db={db}"]
        # its check passes, saying so; a drain's is refused, and a drain fails as before
        check = self.host("--check", *args, check=False)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn(f"database '{db}': database missing: No such file or directory: the instance waits for it "
                      "and runs once it is there", check.stderr)
        self.assertEqual(self.host("--check", "--drain", *args, check=False).returncode, 2)
        drain = self.host("--drain", *args, "--output-file", out, check=False)
        self.assertEqual(drain.returncode, 1, drain.stderr)
        self.assertIn(f"instance '{name}' could not run: its database '{db}' cannot be opened", drain.stderr)

        host = self.start(*args, "--interval", "20", "--metrics-file", metrics, "--metrics-interval", "1",
                          "--output-file", out)
        host.wait_for_stderr(f"its database '{db}' is missing: the instance waits for it (asking every 20 ms) "
                             "and runs once it is there")
        # two writes of the metrics file: a second of asking, every 20 ms
        inodes = set()

        def written_twice():
            try:
                inodes.add(os.stat(metrics).st_ino)
            except FileNotFoundError:
                pass
            return len(inodes) >= 2
        wait_until(written_twice, what="the metrics file written twice")
        self.assertTrue(host.alive(), host.stderr())
        waiting = host.stderr()
        self.assertEqual(waiting.count("is missing"), 1, waiting)
        self.assertNotIn("Failed to open database", waiting)
        self.assertNotIn("cannot be opened", waiting)
        os.mkdir(os.path.dirname(db))
        sim("create", db, "--rows", 5, "--seed", 96)
        wait_until(lambda: len(output_rows(out, complete_only=True)) == 5, what="the rows once the database came")
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertRegex(err, rf"its database '{re.escape(db)}' is there after \d+ seconds?: the instance runs")
        self.assertEqual(err.count("is missing"), 1, err)

    def test_the_metrics_file_mode(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 3, "--seed", 97)
        # a umask that leaves other users nothing, as a service's may
        for mode, expected in ((None, 0o600), ("0644", 0o644), ("640", 0o640)):
            with self.subTest(mode=mode):
                metrics = self.path(f"m{mode}.prom")
                given = ["--metrics-mode", mode] if mode else []
                result = subprocess.run(["sh", "-c", 'umask 077 && exec "$@"', "sh", *RUNNER, HOST, "--drain",
                                         "--name", self.name("mode"), "-o", f"wifi_db={db}", "--metrics-file",
                                         metrics, *given, "--output-file", self.path("out.jsonl")],
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(os.stat(metrics).st_mode & 0o7777, expected)
        for refused in ("0755", "rw", "01644", ""):
            with self.subTest(refused=refused):
                result = self.host("--check", "--metrics-mode", refused, "-o", f"wifi_db={db}", check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(f"--metrics-mode expects an octal mode of read and write bits (0644, 0640), got "
                              f"'{refused}'", result.stderr)


if __name__ == "__main__":
    unittest.main()
