"""How ds-host's deliveries are paced and how they stand beside each other:
five tables for scripts/bench. Each build given (this one and, with
--baseline, an earlier one) takes its turn in every round, so that a
machine's other load falls on each alike; medians over the rounds.

Pacing: the requests a failing collector gets in 10 s (from its first)
while a scanner commits a row 20 times a second (wifiscan-sim live): HTTP
503 with Retry-After: 2 at --max-backoff 8000, and HTTP 500 at --interval
200 --max-backoff 3000.

Batching: lines per row and a row's latency (from its commit to its line in
the output file; median and 99th percentile) for rows committed one a
commit at 20, 100 and 500 a second, -o wifi_segments=64: the build's default
linger and, in a build that has --linger, 0, 10 and 50 ms.

Side by side: a healthy instance's row latency (20 rows/s to its output
file) in the host beside an instance whose peer is bad, its own rows at 20/s
too: a closed mqtts:// port; an HTTP collector that accepts and never
answers; an HTTP collector that refuses (400) with a --dead-letter-file
that a FIFO replaced once the host ran; an address whose SYNs are dropped
(the host in a network namespace of its own with an nftables rule, as
root). Both instances with --connect-timeout 5000 --delivery-timeout 5000.
Then three instances failing over from a closed mqtts:// port to a working
mqtt:// broker: the time from the host's start until all three delivered;
and the time from a host's start to its report of a refused mqtts://
connect.

Idle: CPU (user and system, the time on a CPU in /proc/PID/task/*/schedstat),
wake-ups (voluntary context switches) per minute and private dirty memory
(/proc/PID/smaps_rollup) of 1, 100, 500 and 1,000 idle instances at
--interval 1000, each its own one-row database and output file, and the
time until all of them started and delivered their row; for 1 and 100
instances also the instructions per minute that callgrind counts, which a
shared machine does not disturb.

The databases and output files are in /dev/shm and, as root, each ds-host
has a tmpfs of its own on the cache directory, as on a router: no sync waits
for a disk that other work keeps busy.

Usage: delivery_core.py --build DIR [--baseline DIR] [--rounds N]
                        [--seconds S] [--only pacing,batching,side,idle]
                        [--smoke]"""

import argparse
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time

from bench_common import CACHE_DIR, forget, wait_for
from collectors import Broker, ScriptedHttp, end_process, free_port  # noqa: E402
from harness import certificate_authority, issue_certificate  # noqa: E402

_serial = 0


def tls_broker(workdir):
    """A Broker with a TLS listener too, its CA in .ca and its port in .tls_port."""
    ca = certificate_authority(workdir)
    cert, key = issue_certificate(workdir, ca, "broker", ip="127.0.0.1")
    port = free_port()
    broker = Broker(workdir, extra=f"listener {port} 127.0.0.1\ncafile {ca[0]}\ncertfile {cert}\n"
                                   f"keyfile {key}\n")
    broker.ca, broker.tls_port = ca[0], port
    return broker


def unique(base):
    global _serial
    _serial += 1
    return f"dc{os.getpid()}_{_serial}_{base}"


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))] if ordered else float("nan")


def latency_cells(got, lost):
    """Median and 99th percentile of a row's latency, a row that never
    arrived counted as later than any: "not out" when it decides them."""
    values = got + [float("inf")] * lost
    return " | ".join("not out" if v == float("inf") else f"{v:.1f}"
                      for v in (percentile(values, 0.5), percentile(values, 0.99)))


class Build:
    def __init__(self, label, directory, sim):
        self.label = label
        self.host = os.path.join(directory, "ds-host")
        self.sim = sim
        usage = subprocess.run([self.host, "--help"], capture_output=True, text=True).stdout
        self.has_linger = "--linger" in usage


class Host:
    """A ds-host in the background. A thread reads its standard error and
    notes when each line came, so that a report's time is known."""

    def __init__(self, build, args, names, env=None, tool=(), drop_port=None):
        self.names = names
        self.started = time.monotonic()
        self.proc = subprocess.Popen(in_memory([*tool, build.host, *args], drop_port), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = []  # (time, text)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    def first(self, text):
        """When the first line holding text came, or None."""
        with self.lock:
            return next((at for at, line in self.lines if text in line), None)

    def text(self):
        with self.lock:
            return "\n".join(line for _, line in self.lines)

    def wait_line(self, text, timeout=60):
        def said():
            at = self.first(text)
            if at is None and self.proc.poll() is not None:
                self.reader.join(timeout=10)
                at = self.first(text)
                if at is None:
                    raise RuntimeError(f"ds-host ended ({self.proc.returncode}) before {text!r}: {self.text()}")
            return at
        return wait_for(said, timeout, f"{text!r} from ds-host")

    def stop(self):
        end_process(self.proc)
        self.reader.join(timeout=10)
        for name in self.names:
            forget(name)


def new_database(build, path, rows=0):
    for leftover in (path, path + "-journal"):
        if os.path.exists(leftover):
            os.unlink(leftover)
    subprocess.run([build.sim, "create", path, "--rows", str(rows)], check=True, stdout=subprocess.DEVNULL)


class Writer:
    """One row a commit into a scan database, the simulator's schema; the
    row's host name is its tag, by which its arrival is recognised."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, timeout=10)

    def commit(self, tag):
        self.db.execute("INSERT INTO wifi_scanner_data(timestamp, mac_address, hostname, signal_str) "
                        "VALUES (?, ?, ?, ?)", (int(time.time()), "02:00:00:00:00:01", tag, -50))
        return time.monotonic()

    def close(self):
        self.db.close()


class FileArrivals:
    """The complete lines an output file gains, each row's arrival noted by
    its host name. A thread of its own reads the file every millisecond, so
    that a commit that waits for the database's lock delays no reading."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.lines = 0
        self.arrived = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        while not self.stopping.is_set():
            self._read()
            time.sleep(0.001)
        self._read()

    def _read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                text = f.read()
        except FileNotFoundError:
            return
        end = text.rfind(b"\n") + 1
        now = time.monotonic()
        for line in text[:end].splitlines():
            self.lines += 1
            for item in json.loads(line):
                self.arrived.setdefault(item.get("host"), now)
        self.offset += end

    def wait(self, tags, timeout):
        """Until every tag arrived or timeout seconds passed; then stops reading."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not all(tag in self.arrived for tag in tags):
            time.sleep(0.01)
        self.stopping.set()
        self.thread.join()


def paced_rows(writers, rate, seconds):
    """Commits a row to each writer rate times a second for seconds; each
    row's commit time by its tag (writer index, row number), and the rate
    achieved."""
    committed = {}
    count = max(2, int(seconds * rate))
    start = time.monotonic()
    for n in range(count):
        left = start + n / rate - time.monotonic()
        if left > 0:
            time.sleep(left)
        for index, writer in enumerate(writers):
            tag = f"w{index}r{n}"
            committed[tag] = writer.commit(tag)
    achieved = (count - 1) / max(1e-9, committed[f"w0r{count - 1}"] - start)
    return committed, achieved


def delays(committed, arrivals, tags):
    got = [(arrivals.arrived[t] - committed[t]) * 1000.0 for t in tags if t in arrivals.arrived]
    return got, len(tags) - len(got)


class Bench:
    def __init__(self, o, builds):
        self.o = o
        self.builds = builds
        # in memory, as a router's /tmp is: the machine's disk does not time the deliveries
        self.work = tempfile.mkdtemp(prefix="wifiscan-bench-core-",
                                     dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        self.seconds = o.seconds
        self.settle = 3.0 if o.smoke else 20.0
        # a smoke run does not wait out a build's slow connect failures
        self.connect_timeout = 1000 if o.smoke else None

    def path(self, name):
        return os.path.join(self.work, name)

    def label(self, build):
        return f" | {build.label}" if len(self.builds) > 1 else ""

    def header(self, first, columns):
        build = " | build" if len(self.builds) > 1 else ""
        print()
        print(f"| {first}{build} | " + " | ".join(columns) + " |")
        print("|---" * (1 + len(columns) + (len(self.builds) > 1)) + "|")

    # --- pacing: a failing collector's requests ---
    def failing_requests(self, build, step, flags, seconds):
        server = ScriptedHttp([step] * 100000)
        name = unique("failing")
        db = self.path("failing.db")
        new_database(build, db)
        host = Host(build, ["--name", name, "-o", f"wifi_db={db}", "--http", server.url(), *flags], [name])
        live = None
        try:
            host.wait_line("Creating.")
            live = subprocess.Popen([build.sim, "live", db, "--rate", "20"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            first = wait_for(lambda: server.bodies and time.monotonic(), 60, "a first request")
            time.sleep(max(0.0, first + seconds - time.monotonic()))  # the window is the measurement
            with server.lock:
                count = len(server.bodies)
        finally:
            if live:
                live.send_signal(signal.SIGINT)
                live.wait(timeout=60)
            host.stop()
            server.stop()
        return count

    def pacing(self):
        seconds = 2.0 if self.o.smoke else 10.0
        cases = [("HTTP 503 with Retry-After: 2, --max-backoff 8000", ("status", 503, {"Retry-After": "2"}, "busy"),
                  ["--max-backoff", "8000"], "at most 7"),
                 ("HTTP 500, --interval 200 --max-backoff 3000", ("status", 500, {}, "broken"),
                  ["--interval", "200", "--max-backoff", "3000"], "at most 12")]
        counts = {(c[0], b.label): [] for c in cases for b in self.builds}
        for _ in range(self.o.rounds):
            for label, step, flags, _ in cases:
                for build in self.builds:
                    counts[(label, build.label)].append(self.failing_requests(build, step, flags, seconds))
        self.header("a failing collector, a row committed 20 times a second",
                    [f"requests in {seconds:g} s (median of {self.o.rounds})", "goal"])
        for label, _, _, goal in cases:
            for build in self.builds:
                print(f"| {label}{self.label(build)} | {statistics.median(counts[(label, build.label)]):g} | "
                      f"{goal} |")

    # --- batching: lines per row and latency at a rate ---
    def row_latency(self, build, rate, linger, seconds):
        name = unique("rate")
        db, out = self.path("rate.db"), self.path("rate.jsonl")
        new_database(build, db)
        for leftover in (out, self.path(".rate.jsonl.ds-host")):
            if os.path.exists(leftover):
                os.unlink(leftover)
        args = ["--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=64", "--output-file", out]
        if linger is not None:
            args += ["--linger", str(linger)]
        host = Host(build, args, [name])
        try:
            host.wait_line("Creating.")
            arrivals = FileArrivals(out)
            writer = Writer(db)
            committed, achieved = paced_rows([writer], rate, seconds)
            writer.close()
            arrivals.wait(committed, self.settle)
        finally:
            host.stop()
        got, lost = delays(committed, arrivals, committed)
        return got, lost, arrivals.lines, len(committed), achieved

    def batching(self):
        seconds = 1.0 if self.o.smoke else self.seconds
        rates = (20, 100, 500)
        variants = {}
        for build in self.builds:
            variants[build.label] = [None] + ([0, 10, 50] if build.has_linger else [])
        figures = {}
        for _ in range(self.o.rounds):
            for rate in rates:
                for build in self.builds:
                    for linger in variants[build.label]:
                        got, lost, lines, rows, achieved = self.row_latency(build, rate, linger, seconds)
                        f = figures.setdefault((rate, build.label, linger),
                                               {"delays": [], "lost": 0, "lines": 0, "rows": 0, "rates": []})
                        f["delays"] += got
                        f["lost"] += lost
                        f["lines"] += lines
                        f["rows"] += rows
                        f["rates"].append(achieved)
        self.header("one-row commits, -o wifi_segments=64, to a file",
                    ["linger", "lines per row", "median ms", "99th percentile ms", "rows", "goal"])
        for rate in rates:
            for build in self.builds:
                for linger in variants[build.label]:
                    f = figures[(rate, build.label, linger)]
                    goal = {500: "≤ 0.1 lines per row, 99th < 50 ms", 20: "99th < 50 ms"}.get(rate, "")
                    pace = statistics.median(f["rates"])
                    note = f" (written at {pace:.0f}/s)" if pace < rate * 0.95 else ""
                    lost = f" ({f['lost']} not out)" if f["lost"] else ""
                    print(f"| {rate} rows/s{note}{self.label(build)} | "
                          f"{'default' if linger is None else f'{linger} ms'} | {f['lines'] / f['rows']:.3f} | "
                          f"{latency_cells(f['delays'], f['lost'])} | {f['rows']}{lost} | {goal} |")

    # --- side by side: a healthy instance beside one whose peer is bad ---
    def beside(self, build, kind, seconds, peers):
        healthy_name, bad_name = unique("healthy"), unique("bad")
        healthy_db, bad_db, out = self.path("healthy.db"), self.path("bad.db"), self.path("healthy.jsonl")
        dead_letter = self.path("dead-letter.jsonl")
        for path in (out, self.path(".healthy.jsonl.ds-host"), dead_letter):
            if os.path.exists(path):
                os.unlink(path)
        new_database(build, healthy_db)
        new_database(build, bad_db)
        bad = {"name": bad_name, "options": {"wifi_db": bad_db}}
        drop_port = None
        if kind == "closed":
            bad["mqtt"] = f"mqtts://127.0.0.1:{free_port()}/wifi/scan"
        elif kind == "silent":
            bad["http"] = peers["silent"].url()
        elif kind == "fifo":
            bad["http"] = peers["refusing"].url()
            bad["dead_letter_file"] = dead_letter
            open(dead_letter, "w").close()
        elif kind == "black hole":
            drop_port = free_port()
            bad["http"] = f"http://127.0.0.1:{drop_port}/scan"
        config = self.path("beside.json")
        with open(config, "w") as f:
            json.dump({"host": {"connect_timeout": 5000, "delivery_timeout": 5000},
                       "instances": [{"name": healthy_name, "output_file": out, "options": {"wifi_db": healthy_db}},
                                     bad]}, f)
        host = Host(build, ["--config", config], [healthy_name, bad_name], drop_port=drop_port)
        fifo_reader = None
        try:
            wait_for(lambda: host.text().count("Creating.") >= 2 or host.proc.poll() is not None, 60,
                     "both instances")
            if host.proc.poll() is not None:
                raise RuntimeError(f"ds-host ended: {host.text()}")
            if kind == "fifo":
                fifo = self.path("dead-letter.fifo")
                os.mkfifo(fifo, 0o600)
                os.replace(fifo, dead_letter)
            arrivals = FileArrivals(out)
            healthy, sick = Writer(healthy_db), Writer(bad_db)
            committed, _ = paced_rows([healthy, sick], 20, seconds)
            healthy.close()
            sick.close()
            tags = [t for t in committed if t.startswith("w0")]
            arrivals.wait(tags, self.settle)
        finally:
            if kind == "fifo":  # a host blocked opening it goes on once a reader is there
                try:
                    fifo_reader = os.open(dead_letter, os.O_RDONLY | os.O_NONBLOCK)
                except OSError:
                    pass
            host.stop()
            if fifo_reader is not None:
                os.close(fifo_reader)
        return delays(committed, arrivals, tags)

    def failover(self, build, broker):
        names = [unique(f"failover{i}") for i in range(3)]
        closed = free_port()
        instances = []
        for i, name in enumerate(names):
            db = self.path(f"failover{i}.db")
            new_database(build, db)
            writer = Writer(db)
            writer.commit(name)
            writer.close()
            # TLS both: a list that carries a password never sends it in plain text
            instances.append({"name": name, "mqtt": [f"mqtts://{Broker.user}@127.0.0.1:{closed}/{Broker.topic}",
                                                     f"mqtts://{Broker.user}@127.0.0.1:{broker.tls_port}/"
                                                     f"{Broker.topic}"],
                              "mqtt_ca": broker.ca, "options": {"wifi_db": db}})
        config = self.path("failover.json")
        with open(config, "w") as f:
            json.dump({"host": {"connect_timeout": self.connect_timeout} if self.connect_timeout else {},
                       "instances": instances}, f)
        host = Host(build, ["--config", config], names, env=dict(os.environ, DS_MQTT_PASSWORD=Broker.password))
        try:
            def all_delivered():
                hosts = {item.get("host") for item in broker.rows()}
                return all(name in hosts for name in names) and time.monotonic()
            done = wait_for(all_delivered, 60, "the three instances' rows at the broker")
        finally:
            host.stop()
        return (done - host.started) * 1000.0

    def refused_report(self, build):
        name = unique("refused")
        db = self.path("refused.db")
        new_database(build, db, rows=1)
        args = ["--name", name, "-o", f"wifi_db={db}", "--mqtt", f"mqtts://127.0.0.1:{free_port()}/{Broker.topic}"]
        if self.connect_timeout:
            args += ["--connect-timeout", str(self.connect_timeout)]
        host = Host(build, args, [name])
        try:
            reported = host.wait_line("failed")
        finally:
            host.stop()
        return (reported - host.started) * 1000.0

    def side(self):
        seconds = 1.0 if self.o.smoke else self.seconds
        kinds = [("closed", "a closed mqtts:// port"), ("silent", "an HTTP collector that accepts, never answers"),
                 ("fifo", "HTTP 400, the --dead-letter-file replaced by a FIFO"),
                 ("black hole", "an address whose SYNs are dropped")]
        if not CAN_DROP:
            kinds.pop()
        peers = {"silent": ScriptedHttp([("hang",)] * 10000),
                 "refusing": ScriptedHttp([("status", 400, {}, "no such schema")] * 100000)}
        broker = tls_broker(tempfile.mkdtemp(prefix="broker-", dir=self.work))
        figures = {}
        fail_over = {b.label: [] for b in self.builds}
        refused = {b.label: [] for b in self.builds}
        try:
            for _ in range(self.o.rounds):
                for kind, _ in kinds:
                    for build in self.builds:
                        got, lost = self.beside(build, kind, seconds, peers)
                        f = figures.setdefault((kind, build.label), {"delays": [], "lost": 0})
                        f["delays"] += got
                        f["lost"] += lost
                for build in self.builds:
                    fail_over[build.label].append(self.failover(build, broker))
                    refused[build.label].append(self.refused_report(build))
        finally:
            broker.close()
            for peer in peers.values():
                peer.stop()
        self.header("the healthy instance's rows (20/s, to a file), beside an instance whose peer is",
                    ["median ms", "99th percentile ms", "rows", "goal"])
        for kind, label in kinds:
            for build in self.builds:
                f = figures[(kind, build.label)]
                lost = f" ({f['lost']} not out)" if f["lost"] else ""
                print(f"| {label}{self.label(build)} | {latency_cells(f['delays'], f['lost'])} | "
                      f"{len(f['delays']) + f['lost']}{lost} | 99th < 100 ms |")
        if not CAN_DROP:
            print("| an address whose SYNs are dropped | skipped: needs root, unshare, ip and nft | | | |")
        if not IN_MEMORY:
            print("(the cache directory on this machine's disk: no mount namespace as this user)")
        self.header("failing over and failing fast", [f"ms (median of {self.o.rounds})", "goal"])
        for build in self.builds:
            print(f"| three instances, a closed mqtts:// port first, a broker second: all delivered, from the start"
                  f"{self.label(build)} | {statistics.median(fail_over[build.label]):.0f} | within 1000 ms |")
        for build in self.builds:
            print(f"| a refused mqtts:// connect reported, from the start{self.label(build)} | "
                  f"{statistics.median(refused[build.label]):.0f} | under 100 ms |")

    # --- idle instances ---
    def idle_host(self, build, count, tool=()):
        """A host of count idle instances, once each delivered its one row
        (None if it ended first), and its instances' folder."""
        folder = self.path(f"idle{count}")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "out"))
        template = self.path("idle-template.db")
        if not os.path.exists(template):
            new_database(build, template, rows=1)
        names = [unique(f"idle{i}") for i in range(count)]
        outputs = [os.path.join(folder, "out", f"{i}.jsonl") for i in range(count)]
        instances = []
        for i, name in enumerate(names):
            db = os.path.join(folder, f"{i}.db")
            shutil.copyfile(template, db)
            instances.append({"name": name, "output_file": outputs[i], "options": {"wifi_db": db}})
        config = os.path.join(folder, "idle.json")
        with open(config, "w") as f:
            json.dump({"host": {"interval": 1000}, "instances": instances}, f)
        host = Host(build, ["--config", config], names, tool=tool)
        pending = list(outputs)

        def delivered():
            if host.proc.poll() is not None:
                return True
            pending[:] = [p for p in pending if not os.path.exists(p) or os.path.getsize(p) == 0]
            return not pending
        try:
            wait_for(delivered, 600, f"{count} instances' first rows")
        except BaseException:
            host.stop()
            raise
        host.delivered = time.monotonic()
        return host, folder

    def idle_instances(self, build, count, seconds):
        host, folder = self.idle_host(build, count)
        try:
            if host.proc.poll() is not None:
                last = host.text().splitlines()[-1:] or ["no line"]
                return {"failed": f"exit {host.proc.returncode}: {last[0]}"}
            time.sleep(2.0)  # the first deliveries' aftermath settled
            cpu0, switches0 = on_cpu_ns(host.proc.pid), voluntary_switches(host.proc.pid)
            time.sleep(seconds)  # the window is the measurement
            cpu1, switches1 = on_cpu_ns(host.proc.pid), voluntary_switches(host.proc.pid)
            dirty = private_dirty_kib(host.proc.pid)
        finally:
            host.stop()
            shutil.rmtree(folder, ignore_errors=True)
        scale = 60.0 / seconds
        return {"started": host.delivered - host.started, "cpu": (cpu1 - cpu0) / 1e6 * scale,
                "wakeups": (switches1 - switches0) * scale, "dirty": dirty}

    def idle_instructions(self, build, count, seconds):
        """Instructions per minute that callgrind counts while the instances
        wait: its counters zeroed once all delivered, dumped seconds later.
        An idle host's work follows its timers, which run at the wall
        clock's pace under callgrind too."""
        out = self.path("idle.callgrind")
        for leftover in [f for f in os.listdir(self.work) if f.startswith("idle.callgrind")]:
            os.unlink(self.path(leftover))
        host, folder = self.idle_host(build, count, tool=(
            "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"))
        try:
            if host.proc.poll() is not None:
                return None
            time.sleep(2.0)
            subprocess.run(["callgrind_control", "--zero", str(host.proc.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            zeroed = time.monotonic()
            time.sleep(seconds)  # the window is the measurement
            subprocess.run(["callgrind_control", "--dump", str(host.proc.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            window = time.monotonic() - zeroed
            dumps = [f for f in os.listdir(self.work) if f.startswith("idle.callgrind.")]
            with open(self.path(dumps[0])) as f:
                total = next(int(line.split()[1]) for line in f if line.startswith("summary:"))
        finally:
            host.stop()
            shutil.rmtree(folder, ignore_errors=True)
        return total * 60.0 / window

    def idle(self):
        counts = (1, 10) if self.o.smoke else (1, 100, 500, 1000)
        seconds = 1.0 if self.o.smoke else max(self.seconds, 20.0)
        counted = (1,) if self.o.smoke else (1, 100)
        results, instructions = {}, {}
        can_count = all(shutil.which(t) for t in ("valgrind", "callgrind_control"))
        for _ in range(self.o.rounds):
            for count in counts:
                for build in self.builds:
                    results.setdefault((count, build.label), []).append(self.idle_instances(build, count, seconds))
                    if can_count and count in counted:
                        instructions.setdefault((count, build.label), []).append(
                            self.idle_instructions(build, count, seconds))
        self.header(f"idle instances, --interval 1000, each its own database and output file, {seconds:g} s "
                    "scaled to a minute", ["started and delivered, s", "CPU ms per minute", "wake-ups per minute",
                                           "private dirty KiB", "KiB per further instance",
                                           "instructions per minute (callgrind)", "goal"])
        for count in counts:
            for build in self.builds:
                runs = results[(count, build.label)]
                good = [r for r in runs if "failed" not in r]
                goal = {500: "CPU < 100 ms a minute", 1000: "starts and delivers"}.get(count, "")
                if not good:
                    print(f"| {count:,}{self.label(build)} | {runs[0]['failed']} | | | | | | {goal} |")
                    continue
                med = {k: statistics.median(r[k] for r in good) for k in good[0]}
                alone = [r["dirty"] for r in results[(counts[0], build.label)] if "failed" not in r]
                further = (f"{(med['dirty'] - statistics.median(alone)) / (count - counts[0]):.1f}"
                           if count > counts[0] and alone else "")
                counts_of = [n for n in instructions.get((count, build.label), []) if n is not None]
                counted_cell = f"{statistics.median(counts_of):,.0f}" if counts_of else ""
                print(f"| {count:,}{self.label(build)} | {med['started']:.2f} | {med['cpu']:.1f} | "
                      f"{med['wakeups']:.0f} | {med['dirty']:,.0f} | {further} | {counted_cell} | "
                      f"{goal} |")


# As root, each ds-host runs in a mount namespace of its own with a tmpfs on
# the cache directory, as on a router, where it is in memory: a sync of the
# ID cache file then waits for no disk that other work on this machine keeps
# busy. Elsewhere the cache directory is the machine's. find_namespaces()
# tries them.
IN_MEMORY = CAN_DROP = False


def namespaced(command, drop_port=None):
    """command with the cache directory on a tmpfs of its own; with
    drop_port also in a network namespace of its own, where every packet to
    that port on 127.0.0.1 is dropped: a connect there waits for the answer
    to its SYN, which never comes."""
    flags, script = ["--mount"], f"mount -t tmpfs -o mode=0755 tmpfs {CACHE_DIR}"
    if drop_port:
        flags.append("--net")
        script += (" && ip link set lo up && nft add table inet hole && "
                   "nft add chain inet hole out '{ type filter hook output priority 0; }' && "
                   f"nft add rule inet hole out ip daddr 127.0.0.1 tcp dport {drop_port} drop")
    return ["unshare", *flags, "sh", "-c", script + ' && exec "$@"', "sh", *command]


def find_namespaces():
    global IN_MEMORY, CAN_DROP

    def works(command):
        return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    IN_MEMORY = os.geteuid() == 0 and shutil.which("unshare") is not None and works(namespaced(["true"]))
    CAN_DROP = IN_MEMORY and works(namespaced(["true"], drop_port=9))


def in_memory(command, drop_port=None):
    if IN_MEMORY:
        return namespaced(command, drop_port)
    if drop_port:
        raise RuntimeError("a dropped port needs network namespaces")
    return command


def tasks(pid):
    return os.listdir(f"/proc/{pid}/task")


def on_cpu_ns(pid):
    """User and system time together, in ns, of every thread."""
    total = 0
    for tid in tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def voluntary_switches(pid):
    total = 0
    for tid in tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
        except FileNotFoundError:
            pass
    return total


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Private_Dirty:"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="this build (its ds-host, plug-in and wifiscan-sim)")
    parser.add_argument("--baseline", help="a build to compare with (its ds-host and plug-in)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0, help="of each latency measurement")
    parser.add_argument("--only", default="pacing,batching,side,idle")
    parser.add_argument("--smoke", action="store_true", help="one short round: checks that everything runs")
    o = parser.parse_args()
    if o.smoke:
        o.rounds = 1
    sim = os.path.join(o.build, "wifiscan-sim")
    builds = [Build("this build", o.build, sim)]
    if o.baseline:
        builds.append(Build("baseline " + os.path.basename(os.path.normpath(o.baseline)).removeprefix(
            "build-bench-base-"), o.baseline, sim))
    os.makedirs(CACHE_DIR, exist_ok=True)
    find_namespaces()
    bench = Bench(o, builds)
    try:
        for part in o.only.split(","):
            getattr(bench, part)()
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
