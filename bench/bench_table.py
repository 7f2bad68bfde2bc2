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
        rows = int(re.findall(r"ds-host: \d+ batch(?:es)?, (\d+) rows? delivered", err)[-1])
        return rows / elapsed, digest, usage.ru_maxrss

    def peak_rss(self, host, db, instances):
        """ds-host's own peak RSS (KiB) draining with that many instances, as GNU
        time reports it for its child: a child forked from this Python process
        would carry Python's size."""
        names = [unique("rss") for _ in range(instances)]
        config = {"instances": [{"name": name, "options": {"wifi_db": db, "wifi_segments": 512}}
                                for name in names]}
        with tempfile.NamedTemporaryFile("r") as report, \
                tempfile.NamedTemporaryFile("w", suffix=".json") as file:
            json.dump(config, file)
            file.flush()
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, host, "--drain",
                            "--config", file.name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=ENV, check=True)
            for name in names:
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
                         *self.pair(rate(f"cycle/{seg}"), rate(f"cycle/{seg}", base_plugin)))
            self.add(f"batch cycle, {seg} rows/batch, rows/s (vs the SQL calls alone)",
                     *self.pair(rate(f"cycle/{seg}"), rate(f"bare/{seg}")))
            self.add(f"batch cycle, {seg} rows/batch, rows/s (vs every SQL call of a run)",
                     *self.pair(rate(f"cycle/{seg}"), rate(f"run/{seg}")))
        self.add("batch cycle, MAC filter matching 20 %, 512/batch, rows/s (vs the SQL calls alone)",
                 *self.pair(rate("cycle_mac/512"), rate("bare_mac/512")))

        per_row = lambda name: lambda: self.seconds(self.gb(name)) * 1e9 / int(name.split("/")[1])
        for kind, label in (("drain", ""), ("drain_mac", ", MAC filter matching 20 %")):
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
        one, ten = self.peak_rss(host, db, 1), self.peak_rss(host, db, 10)
        self.add(f"ds-host --drain of {middle:,} rows, KiB of RSS per further instance of 10 (vs the first's)",
                 (ten - one) / 9, one, (ten - one) / 9 / one, "≤ 400 KiB")

        width = max(len(r[0]) for r in self.rows)
        print(f"{'figure':<{width}}  {'measured':>14}  {'compared with':>14}  {'ratio':>7}  goal")
        for figure, value, other, ratio, goal in self.rows:
            print(f"{figure:<{width}}  {value:14,.1f}  {other:14,.1f}  {ratio:7.2f}  {goal}")
        print(f"outputs byte-identical across builds and peers: {'yes' if same else 'NO'}")
        if not same:
            raise SystemExit(1)


# a router's time zone is a POSIX rule, which costs localtime_r most
ROUTER_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"


def instructions(command, toggle=None, stdout=subprocess.PIPE):
    """Instructions that callgrind counts for a command (inside `toggle` when
    given), and the command's standard output."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        if toggle:
            args += ["--collect-atstart=no", f"--toggle-collect={toggle}"]
        result = subprocess.run(args + command, env=dict(ENV, TZ=ROUTER_ZONE), stdout=stdout,
                                stderr=subprocess.PIPE, text=True, check=True)
        with open(out) as f:
            total = int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
    return total, result.stdout


def instruction_table(builds, db, small_db, large_db, scale):
    """Instructions per row under callgrind, for each build (LABEL=DIR): the
    plug-in's batch cycle against the SQL calls alone and against every SQL
    call of a run, and ds-host end to end (the difference of two drains, so
    that its start is left out)."""
    rows = []
    for label, build in builds:
        cost = os.path.join(build, "wifiscan_cycle_cost")
        for segments, cycles in ((1, 300), (64, 100), (512, 20)):
            for macs, kind in ((0, "unfiltered"), (2, "MAC filter matching 20 %")):
                per_row = {}
                for variant in ("plugin", "select", "run"):
                    total, out = instructions([cost, db, variant, str(segments), str(macs),
                                               str(max(2, cycles // scale))], "measured_cycles")
                    per_row[variant] = total / int(out.split()[-1])
                goal = ""
                if segments == 512:
                    goal = "≤ 2.0" if macs == 0 else "≤ 1.5"
                rows.append((f"{label}: batch cycle, {segments} rows/batch, {kind}", per_row["plugin"],
                             per_row["select"], per_row["plugin"] / per_row["select"],
                             per_row["run"], per_row["plugin"] / per_row["run"], goal))
        host = os.path.join(build, "ds-host")
        drains = []
        for path in (small_db, large_db):
            name = unique("instr")
            total, _ = instructions([host, "--drain", "--name", name, "-o", f"wifi_db={path}",
                                     "-o", "wifi_segments=512"], stdout=subprocess.DEVNULL)
            forget(name)
            drains.append((total, Bench.db_rows(path)))
        (small_ir, small_rows), (large_ir, large_rows) = drains
        rows.append((f"{label}: ds-host --drain, end to end", (large_ir - small_ir) /
                     (large_rows - small_rows), None, None, None, None, ""))
    width = max(len(r[0]) for r in rows)
    print(f"\ninstructions per row (callgrind, TZ={ROUTER_ZONE})")
    print(f"{'figure':<{width}}  {'per row':>9}  {'SQL alone':>9}  {'ratio':>6}  {'SQL of run':>10}  {'ratio':>6}  goal")
    for figure, value, select, ratio, run, run_ratio, goal in rows:
        cells = "" if select is None else f"  {select:9,.0f}  {ratio:6.2f}  {run:10,.0f}  {run_ratio:6.2f}"
        print(f"{figure:<{width}}  {value:9,.0f}{cells}{'  ' + goal if goal else ''}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--baseline", help="a build of the baseline (its ds-host and plug-in)")
    p.add_argument("--source", required=True)
    p.add_argument("--dbs", required=True, help="SIZE=PATH,...")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--min-time", default="0.2")
    p.add_argument("--instructions", action="append", default=[], metavar="LABEL=DIR",
                   help="a build with wifiscan_cycle_cost whose instructions per row to count")
    p.add_argument("--instruction-scale", type=int, default=1, help="divides the cycles counted")
    args = p.parse_args()
    args.sizes = [int(item.split("=")[0]) for item in args.dbs.split(",")]
    os.makedirs(CACHE_DIR, exist_ok=True)
    Bench(args).run()
    if args.instructions:
        dbs = dict(item.split("=", 1) for item in args.dbs.split(","))
        sizes = sorted(args.sizes)
        instruction_table([item.split("=", 1) for item in args.instructions], dbs[str(sizes[0])],
                          dbs[str(sizes[0])], dbs[str(sizes[len(sizes) // 2])], args.instruction_scale)


if __name__ == "__main__":
    main()
