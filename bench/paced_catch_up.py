#!/usr/bin/env python3
"""A fleet's catch-up against a collector that comes back, with and without
--max-rate: what the collector gets per second.

ROUTERS ds-host processes, each with a backlog of ROWS rows in its own
database (in /dev/shm), deliver over HTTP to one collector on 127.0.0.1
that is down at first (nothing listens on its port: every router fails and
backs off) and comes back after --down seconds. The collector counts the
rows of each body as it comes. For each setting of --max-rate (0: none):
the catch-up time (from the collector's return until it has every row),
the collector's average rows per second over the catch-up, its busiest
second (rows arrived in any window of one second) and the bound the rate
sets, ROUTERS × RATE rows a second plus one batch per router.

Usage: paced_catch_up.py --build DIR [--routers 50] [--rows 10000]
                         [--rates 0,500] [--segments 64] [--down 3]"""

import argparse
import bisect
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

from bench_common import forget, wait_for
from collectors import QuietHandler, free_port, serve_in_background

ENV = {**os.environ, "TZ": "UTC"}


class Collector:
    """An HTTP collector that notes when each body came and its rows."""

    def __init__(self, port):
        self.arrivals = []  # (time.monotonic(), rows)
        self.lock = threading.Lock()
        owner = self

        class Handler(QuietHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                rows = body.count(b'"timestamp":')
                with owner.lock:
                    owner.arrivals.append((time.monotonic(), rows))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = serve_in_background(self.server)

    def rows(self):
        with self.lock:
            return sum(rows for _, rows in self.arrivals)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def busiest_second(arrivals):
    """The most rows that arrived within any one second."""
    times = [t for t, _ in arrivals]
    sums = [0]
    for _, rows in arrivals:
        sums.append(sums[-1] + rows)
    best = 0
    for i, t in enumerate(times):
        j = bisect.bisect_right(times, t + 1.0)
        best = max(best, sums[j] - sums[i])
    return best


def run(o, workdir, databases, rate):
    port = free_port()  # nothing listens on it until the collector comes back
    names = [f"catchup{os.getpid()}_{rate}_{i}" for i in range(o.routers)]
    hosts = []
    logs = []
    try:
        for name, db in zip(names, databases):
            log = open(os.path.join(workdir, f"{name}.log"), "wb")
            logs.append(log)
            hosts.append(subprocess.Popen(
                [os.path.join(o.build, "ds-host"), "--drain", "--name", name, "-o", f"wifi_db={db}",
                 "-o", f"wifi_segments={o.segments}", "--interval", "200", "--max-backoff", "2000",
                 "--max-failures", "1000000", "--max-rate", str(rate),
                 "--http", f"http://127.0.0.1:{port}/scan"],
                stdout=subprocess.DEVNULL, stderr=log, env=ENV))

        def all_failed():
            for log in logs:
                log.flush()
            return all(b"failed" in open(log.name, "rb").read() for log in logs)
        wait_for(all_failed, 120, "every router failing while the collector is down", every=0.02)
        time.sleep(o.down)  # the outage, long enough for the back-off to grow
        collector = Collector(port)
        back = time.monotonic()
        total = o.routers * o.rows
        try:
            wait_for(lambda: collector.rows() >= total, 600, "every row at the collector", every=0.02)
            for host in hosts:
                host.wait(timeout=120)
            failed = [h.returncode for h in hosts if h.returncode != 0]
            if failed:
                raise RuntimeError(f"{len(failed)} ds-host ended with {failed[:5]}")
            arrivals = sorted(collector.arrivals)
        finally:
            collector.stop()
        done = arrivals[-1][0]
        span = done - arrivals[0][0]
        got = sum(rows for _, rows in arrivals)
        return {"rate": rate, "rows": got, "requests": len(arrivals), "catch_up": done - back,
                "average": got / span if span > 0 else float("inf"), "busiest": busiest_second(arrivals),
                "bound": o.routers * rate + o.routers * o.segments if rate else None}
    finally:
        for host in hosts:
            if host.poll() is None:
                host.kill()
                host.wait()
        for log in logs:
            log.close()
        for name in names:
            forget(name)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--routers", type=int, default=50)
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--rates", default="0,500")
    parser.add_argument("--segments", type=int, default=64)
    parser.add_argument("--down", type=float, default=3)
    o = parser.parse_args()
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="catch-up-", dir=base) as workdir:
        databases = []
        for i in range(o.routers):
            db = os.path.join(workdir, f"router{i}.db")
            subprocess.run([os.path.join(o.build, "wifiscan-sim"), "create", db, "--rows", str(o.rows),
                            "--seed", str(1000 + i)], check=True, stdout=subprocess.DEVNULL)
            databases.append(db)
        print(f"{o.routers} routers, {o.rows:,} rows waiting each, wifi_segments={o.segments}, "
              f"the collector back after {o.down:g} s down")
        print(f"{'--max-rate':>10} {'rows':>9} {'requests':>8} {'catch-up s':>10} {'avg rows/s':>11} "
              f"{'busiest 1 s':>11} {'bound':>9}")
        for rate in (int(r) for r in o.rates.split(",")):
            r = run(o, workdir, databases, rate)
            bound = f"{r['bound']:,}" if r["bound"] else "-"
            print(f"{rate if rate else 'off':>10} {r['rows']:>9,} {r['requests']:>8,} {r['catch_up']:>10.2f} "
                  f"{r['average']:>11,.0f} {r['busiest']:>11,} {bound:>9}", flush=True)
            if r["bound"] and r["busiest"] > r["bound"]:
                print(f"  the busiest second exceeds the bound", file=sys.stderr)


if __name__ == "__main__":
    main()
