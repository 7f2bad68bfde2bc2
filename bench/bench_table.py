#!/usr/bin/env python3
"""Runs the comparisons of scripts/bench and prints one table.

Every comparison runs its two variants alternately, A B A B ..., each run a
process of its own, and gives the median of the ratios of the pairs: a
machine that speeds up or slows down during the run moves both alike."""

import argparse
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

CACHE_DIR = "/var/run/ds"
ENV = {**os.environ, "TZ": "UTC", "NORV_LOG_LEVEL": "5"}
_serial = 0


def unique(base):
    global _serial
    _serial += 1
    return f"bench{os.getpid()}_{_serial}_{base}"


def forget(name):
    for suffix in ("", ".lock"):
        try:
            os.unlink(os.path.join(CACHE_DIR, f"wifiscan_{name}{suffix}"))
        except FileNotFoundError:
            pass


class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []

    # --- in-process benchmarks: one Google Benchmark run a process ---
    def gb(self, name, plugin=None):
        env = dict(ENV, WIFISCAN_BENCH_DBS=self.args.dbs)
        if plugin:
            env["WIFISCAN_PLUGIN_UNDER_TEST"] = plugin
        out = subprocess.run([os.path.join(self.args.build, "wifiscan_bench"), f"--benchmark_filter=^{name}(/.*)?$",
                              f"--benchmark_min_time={self.args.min_time}", "--benchmark_format=json"],
                             env=env, capture_output=True, text=True, check=True).stdout
        runs = json.loads(out)["benchmarks"]
        if not runs:
            raise SystemExit(f"no benchmark {name}")
        return runs[0]

    @staticmethod
    def seconds(run):
        return run["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[run["time_unit"]]

    # --- pairs ---
    def pair(self, measure_a, measure_b):
        """Medians of A, of B, and of the ratios A/B over alternating rounds."""
        a_values, b_values, ratios = [], [], []
        for _ in range(self.args.rounds):
            a = measure_a()
            b = measure_b()
            a_values.append(a)
            b_values.append(b)
            ratios.append(a / b if b else float("nan"))
        return statistics.median(a_values), statistics.median(b_values), statistics.median(ratios)

    def add(self, figure, a, b, ratio, goal=""):
        self.rows.append((figure, a, b, ratio, goal))

    # --- processes ---
    def host_drain(self, host, db, output=None, extra=(), env=None):
        """Rows per second of one ds-host --drain, its output and peak RSS (KiB)."""
        name = unique("host")
        with tempfile.TemporaryDirectory() as tmp:
            target = output or os.path.join(tmp, "stdout.jsonl")
            args = [host, "--drain", "--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=512", *extra]
            if output:
                args += ["--output-file", output]
            with open(target if not output else os.devnull, "wb") as out:
                start = time.perf_counter()
                proc = subprocess.Popen(args, stdout=out, stderr=subprocess.PIPE, env=env or ENV)
                _, status, usage = os.wait4(proc.pid, 0)
                elapsed = time.perf_counter() - start
            err = proc.stderr.read().decode()
            proc.stderr.close()
            proc.returncode = os.waitstatus_to_exitcode(status)
            forget(name)
            if proc.returncode != 0:
                raise SystemExit(f"ds-host failed: {err}")
            with open(target, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if output:
                os.unlink(output)
        rows = int(re.findall(r"ds-host: \d+ batches, (\d+) rows delivered", err)[-1])
        return rows / elapsed, digest, usage.ru_maxrss

    def peak_rss(self, host, db):
        """ds-host's own peak RSS (KiB), as GNU time reports it for its child: a
        child forked from this Python process would carry Python's size."""
        name = unique("rss")
        with tempfile.NamedTemporaryFile("r") as report:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, host, "--drain", "--name", name,
                            "-o", f"wifi_db={db}", "-o", "wifi_segments=512"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=ENV, check=True)
            forget(name)
            return float(report.read().split()[-1])

    def peer_python(self, db, output):
        with tempfile.TemporaryDirectory() as tmp:
            start = time.perf_counter()
            subprocess.run([sys.executable, os.path.join(self.args.source, "bench", "peer_drain.py"), db, output,
                            os.path.join(tmp, "progress")], env=ENV, check=True)
            elapsed = time.perf_counter() - start
        with open(output, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        os.unlink(output)
        return self.db_rows(db) / elapsed, digest

    def peer_sqlite_json(self, db):
        """One sqlite3 -json call that writes every row with the same fields: no batching, no commit."""
        query = ("SELECT timestamp, strftime('%d/%m/%Y %H:%M:%S', timestamp, 'unixepoch', 'localtime') AS date, "
                 "strftime('%Y-%m-%dT%H:%M:%S', timestamp, 'unixepoch', 'localtime') || '+0000' AS date_iso_8601, "
                 "mac_address AS mac, hostname AS host, signal_str AS signal FROM wifi_scanner_data ORDER BY id")
        with tempfile.TemporaryFile() as out:
            start = time.perf_counter()
            subprocess.run(["sqlite3", "-readonly", "-json", db, query], stdout=out, env=ENV, check=True)
            elapsed = time.perf_counter() - start
        return self.db_rows(db) / elapsed

    @staticmethod
    def db_rows(db):
        import sqlite3
        with sqlite3.connect(db) as c:
            return c.execute("SELECT count(*) FROM wifi_scanner_data").fetchone()[0]

    # --- the table ---
    def run(self):
        a = self.args
        sizes = sorted(a.sizes)
        small, large = sizes[0], sizes[-1]
        middle = sizes[len(sizes) // 2]
        dbs = dict(item.split("=", 1) for item in a.dbs.split(","))
        base_plugin = os.path.join(a.baseline, "ds_input_wifiscan.so") if a.baseline else None
        rate = lambda name, plugin=None: lambda: self.gb(name, plugin)["items_per_second"]

        for seg in (1, 512):
            if base_plugin:
                self.add(f"batch cycle, {seg} rows/batch, rows/s (vs the baseline build)",
                         *self.pair(rate(f"cycle/{seg}"), rate(f"cycle/{seg}", base_plugin)),
                         "≥ 1.6" if seg == 512 else "")
            self.add(f"batch cycle, {seg} rows/batch, rows/s (vs bare loop with date texts)",
                     *self.pair(rate(f"cycle/{seg}"), rate(f"bare_dates/{seg}")))
        self.add("batch cycle with 2-entry MAC filter, 512/batch, rows/s (vs unfiltered)",
                 *self.pair(rate("cycle_mac/512"), rate("cycle/512")))

        per_row = lambda name: lambda: self.seconds(self.gb(name)) * 1e9 / int(name.split("/")[1])
        for kind, label in (("drain", ""), ("drain_fifth", ", filter matching 20 %")):
            for size in sizes:
                if size == small:
                    continue
                self.add(f"drain of {size:,} rows{label}, ns/row (vs {small:,} rows)",
                         *self.pair(per_row(f"{kind}/{size}"), per_row(f"{kind}/{small}")),
                         "≤ 1.2" if size == large else "")

        host = os.path.join(a.build, "ds-host")
        db = dbs[str(middle)]
        digests = set()

        def ours(output=None):
            def measure():
                r, digest, _ = self.host_drain(host, db, output)
                digests.add(("ours", bool(output), digest))
                return r
            return measure

        if a.baseline:
            base_host = os.path.join(a.baseline, "ds-host")

            def theirs():
                r, digest, _ = self.host_drain(base_host, db)
                digests.add(("baseline", False, digest))
                return r
            self.add(f"ds-host --drain {middle:,} rows to a file on stdout, rows/s (vs the baseline ds-host)",
                     *self.pair(ours(), theirs), "≥ 2.5")
        self.add(f"ds-host --drain {middle:,} rows to a file on stdout, rows/s (vs one sqlite3 -json dump)",
                 *self.pair(ours(), lambda: self.peer_sqlite_json(db)), "≥ 0.67")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.jsonl")

            def python_peer():
                r, digest = self.peer_python(db, out)
                digests.add(("python", True, digest))
                return r
            self.add(f"ds-host --drain {middle:,} rows --output-file, synced, rows/s (vs a Python script syncing alike)",
                     *self.pair(ours(out), python_peer), "≥ 2")
        # the progress line's own cost, to a file on standard output
        def progress(when):
            return lambda: self.host_drain(host, db, extra=("--progress", when))[0]
        self.add(f"ds-host --drain {middle:,} rows, rows/s, --progress never (vs always)",
                 *self.pair(progress("never"), progress("always")), "≤ 1.05")

        # collectors on this machine: the native outputs against a process per batch
        sys.path.insert(0, os.path.join(a.source, "tests", "e2e"))
        from collectors import Broker, ScriptedHttp
        server = ScriptedHttp()
        work = tempfile.mkdtemp(prefix="wifiscan-bench-broker-")
        broker = Broker(work)
        try:
            curl = (f"curl -sf -X POST -H 'Content-Type: application/json' --data-binary @- "
                    f"{server.url()}")

            def through(*extra, env=None):
                return lambda: self.host_drain(host, db, extra=extra, env=env)[0]
            mqtt_env = dict(ENV, DS_MQTT_PASSWORD=Broker.password)
            exec_curl = through("--exec", curl)
            self.add(f"ds-host --drain {middle:,} rows --http to a local server, rows/s (vs --exec curl)",
                     *self.pair(through("--http", server.url()), exec_curl), "well ahead")
            self.add(f"ds-host --drain {middle:,} rows --mqtt to a local broker, rows/s (vs --exec curl)",
                     *self.pair(through("--mqtt", broker.url(), env=mqtt_env), exec_curl), "well ahead")
        finally:
            broker.close()
            server.stop()
        stdout_digests = {d for who, file, d in digests if not file}
        file_digests = {d for who, file, d in digests if file}
        same = len(stdout_digests) == 1 and len(file_digests) == 1
        memory = {size: self.peak_rss(host, dbs[str(size)]) for size in (small, large)}
        self.add(f"ds-host --drain peak RSS KiB of the process, {large:,} rows (vs {small:,} rows)",
                 memory[large], memory[small], memory[large] / memory[small])

        width = max(len(r[0]) for r in self.rows)
        print(f"{'figure':<{width}}  {'measured':>14}  {'compared with':>14}  {'ratio':>7}  goal")
        for figure, value, other, ratio, goal in self.rows:
            print(f"{figure:<{width}}  {value:14,.1f}  {other:14,.1f}  {ratio:7.2f}  {goal}")
        print(f"outputs byte-identical across builds and peers: {'yes' if same else 'NO'}")
        if not same:
            raise SystemExit(1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--baseline", help="a build of the baseline (its ds-host and plug-in)")
    p.add_argument("--source", required=True)
    p.add_argument("--dbs", required=True, help="SIZE=PATH,...")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--min-time", default="0.2")
    args = p.parse_args()
    args.sizes = [int(item.split("=")[0]) for item in args.dbs.split(",")]
    os.makedirs(CACHE_DIR, exist_ok=True)
    Bench(args).run()


if __name__ == "__main__":
    main()
