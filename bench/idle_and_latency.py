"""What a following ds-host costs while it waits, and how soon a new row is
out: two tables for scripts/bench.

Wake-ups: the voluntary context switches of an idle follow run (a database
where nothing happens, --interval 5000) per minute, with a file output and
with an MQTT output (a broker of its own on 127.0.0.1, the default keepalive
of 60 s), from /proc/PID/status.

Latency: from a row's commit to its line in the output file, for rows a
writer commits at 10 a second, each with a name of its own; median and 99th
percentile, with the file watch and with --no-file-watch, at --interval 1000,
and with the file watch at --interval 5000. The writer is this script (the
simulator's schema and fingerprint, its pace), so that it knows each
commit's time.

The variants take turns, round after round, so that a machine's other load
falls on each alike.
Usage: idle_and_latency.py --build DIR [--rounds N] [--seconds S]"""

import argparse
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import time

CACHE_DIR = "/var/run/ds"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def voluntary_switches(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise RuntimeError("no voluntary_ctxt_switches")


class Host:
    def __init__(self, build, work, name, args):
        self.name = name
        self.err = open(os.path.join(work, name + ".err"), "wb")
        self.proc = subprocess.Popen([os.path.join(build, "ds-host"), "--name", name, *args],
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.err.close()
        for file in ("wifiscan_" + self.name, ".wifiscan_" + self.name + ".lock"):
            try:
                os.unlink(os.path.join(CACHE_DIR, file))
            except FileNotFoundError:
                pass


def wait_for(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("not within %.0f s" % timeout)
        time.sleep(0.01)


def lines_in(path):
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return 0
    return text.count(b"\n")


def idle_wakeups(build, work, variant, seconds, broker_port):
    db = os.path.join(work, "idle.db")
    out = os.path.join(work, f"idle-{variant}.jsonl")
    if os.path.exists(out):
        os.unlink(out)
    args = ["-o", f"wifi_db={db}", "--interval", "5000"]
    args += ["--output-file", out] if variant == "file" else ["--mqtt", f"mqtt://127.0.0.1:{broker_port}/bench"]
    host = Host(build, work, f"bench_idle_{variant}{os.getpid()}", args)
    try:
        # its first run delivered the one row: from then on it only waits
        err = os.path.join(work, host.name + ".err")
        wait_for(lambda: lines_in(out) >= 1 if variant == "file" else b"Creating." in open(err, "rb").read())
        time.sleep(1.0)  # the first delivery's connection settled
        before = voluntary_switches(host.proc.pid)
        time.sleep(seconds)
        after = voluntary_switches(host.proc.pid)
    finally:
        host.stop()
    return (after - before) * 60.0 / seconds


def latencies(build, work, interval, watch, seconds, rate=10.0):
    db = os.path.join(work, "live.db")
    out = os.path.join(work, "live.jsonl")
    for path in (db, db + "-journal", out, os.path.join(work, ".live.jsonl.ds-host")):
        if os.path.exists(path):
            os.unlink(path)
    subprocess.run([os.path.join(build, "wifiscan-sim"), "create", db], check=True, stdout=subprocess.DEVNULL)
    args = ["-o", f"wifi_db={db}", "-o", "wifi_segments=64", "--interval", str(interval), "--output-file", out]
    if not watch:
        args.append("--no-file-watch")
    host = Host(build, work, f"bench_live{os.getpid()}", args)
    committed, arrived = {}, {}
    try:
        wait_for(lambda: b"Creating." in open(os.path.join(work, host.name + ".err"), "rb").read())
        writer = sqlite3.connect(db, isolation_level=None, timeout=10)
        count = int(seconds * rate)
        read_at = 0
        start = time.monotonic()
        for n in range(count):
            due = start + n / rate
            while True:  # read what arrived while waiting for the next row's time
                now = time.monotonic()
                read_at = read_arrivals(out, read_at, arrived)
                if now >= due:
                    break
                time.sleep(0.001)
            writer.execute("INSERT INTO wifi_scanner_data(timestamp, mac_address, hostname, signal_str) "
                           "VALUES (?, ?, ?, ?)", (int(time.time()), "02:00:00:00:00:01", f"row{n}", -50))
            committed[f"row{n}"] = time.monotonic()
        deadline = time.monotonic() + interval / 1000.0 + 10
        while len(arrived) < count and time.monotonic() < deadline:
            read_at = read_arrivals(out, read_at, arrived)
            time.sleep(0.001)
        writer.close()
    finally:
        host.stop()
    return [(arrived[k] - committed[k]) * 1000.0 for k in committed if k in arrived], len(committed) - len(
        [k for k in committed if k in arrived])


def read_arrivals(path, offset, arrived):
    """Reads the complete lines after offset; notes each row's arrival."""
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            text = f.read()
    except FileNotFoundError:
        return offset
    end = text.rfind(b"\n") + 1
    now = time.monotonic()
    for line in text[:end].splitlines():
        for item in json.loads(line):
            arrived.setdefault(item.get("host"), now)
    return offset + end


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))] if ordered else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=60.0, help="of each idle measurement")
    o = parser.parse_args()
    work = tempfile.mkdtemp(prefix="wifiscan-bench-idle-")
    broker = None
    try:
        os.makedirs(CACHE_DIR, exist_ok=True)
        idle_db = os.path.join(work, "idle.db")
        subprocess.run([os.path.join(o.build, "wifiscan-sim"), "create", idle_db, "--rows", "1"], check=True,
                       stdout=subprocess.DEVNULL)
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n" +
                    ("user root\n" if os.geteuid() == 0 else ""))
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0)

        wakeups = {"file": [], "mqtt": []}
        delays = {"watch, --interval 1000": [], "--no-file-watch, --interval 1000": [],
                  "watch, --interval 5000": []}
        missing = {k: 0 for k in delays}
        live_seconds = max(2.0, o.seconds / 3)
        for _ in range(o.rounds):
            for variant in wakeups:
                wakeups[variant].append(idle_wakeups(o.build, work, variant, o.seconds, port))
            for label in delays:
                interval = 5000 if "5000" in label else 1000
                got, lost = latencies(o.build, work, interval, label.startswith("watch"), live_seconds)
                delays[label] += got
                missing[label] += lost
        print()
        print("| idle follow run, --interval 5000 | wake-ups per minute (median of %d) | goal |" % o.rounds)
        print("|---|---|---|")
        for variant, goal in (("file", "at most 15"), ("mqtt", "at most 17")):
            name = "file output" if variant == "file" else "MQTT output, keepalive 60 s"
            print(f"| {name} | {statistics.median(wakeups[variant]):.1f} | {goal} |")
        print()
        print("| a new row to its line in the output file (10 rows/s) | median ms | 99th percentile ms | rows |")
        print("|---|---|---|---|")
        for label, values in delays.items():
            print(f"| {label} | {statistics.median(values):.1f} | {percentile(values, 0.99):.1f} | "
                  f"{len(values)}{' (%d not out)' % missing[label] if missing[label] else ''} |")
    finally:
        if broker:
            broker.terminate()
            broker.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
