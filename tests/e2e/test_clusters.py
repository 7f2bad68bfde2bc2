"""End-to-end: a handful of routers against a collector tier of three
nodes (a NATS cluster and a RabbitMQ cluster over MQTT 3.1.1, HTTP
collectors behind haproxy), each node a plain process on an address of its
own. A node killed, a node hung and the whole tier restarted: every row
arrives, none twice once a collector keeps only the first body of a batch
key, and while the tier is away each router keeps to its back-off."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
import unittest
import urllib.request

from collectors import HttpTier, NatsCluster, RabbitCluster, end_process
from harness import HostTest, sim
from scenario import SIM, as_row, backoff_attempts, db_rows, wait_until

ROUTERS = 3
RATE = 20  # rows per second each router's scanner writes
INTERVAL_MS = 200
MAX_BACKOFF_MS = 2000
DELIVERY_TIMEOUT_MS = 4000
CONNECT_TIMEOUT_MS = 10000  # the default: a broker that answers a connect late after its restart
HAPROXY_SERVER_TIMEOUT_MS = 3000  # shorter than the routers' delivery time-out
# the rows written before a tier came back arrive within this much after it
# did: the longest pause of the back-off, and an attempt's own time-outs,
# with room for a loaded machine
CATCH_UP_S = (MAX_BACKOFF_MS + CONNECT_TIMEOUT_MS + DELIVERY_TIMEOUT_MS) / 1000 + 30
METRICS_INTERVAL_S = 1


def allowed_attempts(seconds, urls):
    return backoff_attempts(seconds, urls, INTERVAL_MS, MAX_BACKOFF_MS)


class Router:
    """A scanner writing live and a ds-host following it, with its metrics."""

    def __init__(self, test, index, output_args, env=None):
        self.name = test.name(f"cluster{index}")
        self.db = test.path(f"{self.name}.db")
        sim("create", self.db, "--seed", 700 + index)
        self.writer = subprocess.Popen([SIM, "live", self.db, "--rate", str(RATE), "--seed", str(800 + index)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(end_process, self.writer, 10)
        self.metrics = test.path(f"{self.name}.prom")
        self.host = test.start("--name", self.name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=32",
                               "--interval", str(INTERVAL_MS), "--max-backoff", str(MAX_BACKOFF_MS),
                               "--delivery-timeout", str(DELIVERY_TIMEOUT_MS), "--mqtt-keepalive", "5",
                               "--metrics-file", self.metrics, "--metrics-interval", str(METRICS_INTERVAL_S),
                               *[arg.replace("{router}", self.name) for arg in output_args], env=env)

    def failed(self):
        """Deliveries failed so far, as the metrics file says."""
        try:
            with open(self.metrics) as f:
                found = re.search(r"^ds_host_deliveries_failed_total\{[^}]*\} (\d+)", f.read(), re.M)
        except FileNotFoundError:
            return 0
        return int(found.group(1)) if found else 0

    def target(self):
        """The URL its next batch goes to, as the metrics file says."""
        with open(self.metrics) as f:
            return re.search(r'^ds_host_target_info\{[^}]*target="([^"]*)"', f.read(), re.M).group(1)

    def highest(self):
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=30) as c:
            return c.execute("SELECT COALESCE(MAX(id), 0) FROM wifi_scanner_data").fetchone()[0]


class Tally:
    """What the collectors recorded, per router: each row's count, and the
    rows of the first body of each batch key (the key from the header, or
    from the rows' batch field over MQTT 3.1.1)."""

    def __init__(self, files):
        self.files = files
        self.offsets = {f: 0 for f in files}
        self.seen = {}   # router: {row: times}
        self.first = {}  # router: {key: rows}

    def read(self):
        for path in self.files:
            if not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                f.seek(self.offsets[path])
                data = f.read()
            end = data.rfind(b"\n") + 1
            self.offsets[path] += end
            for line in data[:end].decode(errors="replace").splitlines():
                topic, _, rest = line.partition("\t")
                header, _, body = rest.partition("\t")
                router = topic.rsplit("/", 1)[-1]
                if not body.startswith("["):
                    continue  # a probe
                items = json.loads(body)
                rows = [as_row(item) for item in items]
                seen = self.seen.setdefault(router, {})
                for row in rows:
                    seen[row] = seen.get(row, 0) + 1
                key = header.split("Idempotency-Key:", 1)[1] if "Idempotency-Key:" in header else \
                    "+".join(sorted({item.get("batch", "") for item in items}))
                self.first.setdefault(router, {}).setdefault(key, rows)
        return self

    def missing(self, router, up_to):
        seen = self.read().seen.get(router.name, {})
        return [row for row in db_rows(router.db, "id <= ?", (up_to,)) if row not in seen]

    def duplicates(self):
        return sum(times - 1 for seen in self.seen.values() for times in seen.values())

    def duplicates_after_the_rule(self):
        count = 0
        for kept in self.first.values():
            rows = [row for body in kept.values() for row in body]
            count += len(rows) - len(set(rows))
        return count


class ClusterFaults:
    """The faults and what each must leave; a test class gives the tier."""

    def tearDown(self):
        # the hosts first, then the tier and the scanners, then the folder
        for host in self.running:
            host.kill()
        self.doCleanups()
        super().tearDown()

    def start_routers(self, output_args, env=None):
        self.routers = [Router(self, index, output_args, env) for index in range(ROUTERS)]
        self.wait_caught_up("the first rows of every router")

    def wait_caught_up(self, what, timeout=120):
        """Until every row each router's scanner had written by now arrived."""
        marks = {router.name: router.highest() for router in self.routers}
        wait_until(lambda: not any(self.tally.missing(r, marks[r.name]) for r in self.routers),
                   timeout=timeout, interval=0.2,
                   what=lambda: f"{what}: rows missing " +
                   str({r.name: len(self.tally.missing(r, marks[r.name])) for r in self.routers}))

    def wait_failed(self, before, what):
        """Until every router counted a failed delivery more than before."""
        wait_until(lambda: all(r.failed() > before[r.name] for r in self.routers), interval=0.1,
                   what=lambda: f"{what}: failed deliveries {[r.failed() for r in self.routers]}, "
                   f"before {before}")

    def wait_metrics_written(self):
        """Until every router's metrics file was written anew (renamed over)."""
        def stamp(router):
            st = os.stat(router.metrics)
            return st.st_ino, st.st_mtime_ns
        old = {r.name: stamp(r) for r in self.routers}
        wait_until(lambda: all(stamp(r) != old[r.name] for r in self.routers), interval=0.1,
                   what="the metrics files written again")

    def outage(self, what, cause, end, recovered, urls, worked_around=False):
        """cause() the fault, and end() it once every router has delivered
        the rows written until then (worked_around: the tier took them
        without the node) or has failed a delivery (the tier is away); then
        until recovered() says the tier works again. Each router attempted
        no more deliveries meanwhile than its back-off allows, and the rows
        written until then arrive within CATCH_UP_S."""
        before = {r.name: r.failed() for r in self.routers}
        began = time.monotonic()
        cause()
        if worked_around:
            self.wait_caught_up(f"{what}: the rows delivered without the node")
        else:
            self.wait_failed(before, what)
        end()
        wait_until(recovered, timeout=300, interval=0.2, what=f"{what}: the tier working again")
        self.wait_metrics_written()  # counts up to the recovery at least
        # the file is at most a metrics interval old, and is read a moment after it was written
        seconds = time.monotonic() - began + METRICS_INTERVAL_S
        attempts = {router.name: router.failed() - before[router.name] for router in self.routers}
        for name, count in attempts.items():
            self.assertLessEqual(count, allowed_attempts(seconds, urls),
                                 f"{what}: {name} failed {count} deliveries in {seconds:.1f} s")
        back = time.monotonic()
        self.wait_caught_up(f"{what}: the catch-up", timeout=CATCH_UP_S)
        # for the log: what the fault cost
        print(f"{what}: {seconds:.1f} s until the tier worked again, failed deliveries per router "
              f"{sorted(attempts.values())} (at most {allowed_attempts(seconds, urls)}), caught up "
              f"{time.monotonic() - back:.1f} s later; {self.tally.duplicates()} duplicates so far",
              file=sys.stderr, flush=True)

    def finish(self):
        """The scanners stopped: every row arrived, none twice after the rule."""
        for router in self.routers:
            router.writer.send_signal(signal.SIGINT)
            router.writer.wait(timeout=60)
        self.wait_caught_up("every row at the end")
        for router in self.routers:
            _, err = router.host.stop()
            self.assertNotIn("another client", err, f"{router.name} blamed a client ID: {err}")
        self.assertEqual(self.tally.duplicates_after_the_rule(), 0,
                         f"duplicates after the first-body rule ({self.tally.duplicates()} before it)")
        return {r.name: r.host.stderr() for r in self.routers}


class MqttClusterFaults(ClusterFaults):
    cluster_class = None
    whole_restart = True

    def test_node_killed_node_hung_and_the_cluster_restarted(self):
        cluster = self.cluster_class(self.dir.name)
        self.addCleanup(cluster.close)
        received, events = self.path("received.txt"), self.path("events.txt")
        cluster.subscribe("fleet/#", received, events)
        self.tally = Tally([received])
        urls = cluster.urls("fleet/{router}")
        env = {**os.environ, **({"DS_MQTT_PASSWORD": cluster.password} if cluster.password else {})}
        # MQTT 5, which neither engine speaks, refused with the advice of 3.1.1
        db = self.path("refused.db")
        sim("create", db, "--rows", 5)
        refused = self.host("--drain", "--name", self.name("mqtt5"), "-o", f"wifi_db={db}", "--max-failures", "1",
                            "--mqtt", urls[0].replace("{router}", "refused"), env=env, check=False)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("the broker may speak only 3.1.1 (give --mqtt-protocol 3.1.1)", refused.stderr)
        self.start_routers(["--mqtt-protocol", "3.1.1", "--field", "batch={batch_key}",
                            *[arg for url in urls for arg in ("--mqtt", url)]], env)
        shown = [re.sub("//[^@/]*@", "//", url).replace("{router}", "ROUTER") for url in urls]  # no user-info

        def works():
            return cluster.works(2)

        # the node every router sends to killed: each goes on to the next at once
        self.outage("node 0 killed", lambda: cluster.kill(0), lambda: cluster.start(0), works, len(urls), True)
        # the node the first router went on to hung: the delivery time-out, then the next
        hung = [re.sub("//[^@/]*@", "//", url).replace("{router}", self.routers[0].name)
                for url in urls].index(self.routers[0].target())
        self.outage(f"node {hung} hung", lambda: cluster.pause(hung), lambda: cluster.resume(hung), works,
                    len(urls), True)
        if self.whole_restart:
            self.outage("every node restarted", cluster.stop_all, cluster.start_all, works, len(urls))
        logs = self.finish()
        for name, err in logs.items():
            url0, url1 = (u.replace("ROUTER", name) for u in shown[:2])
            self.assertRegex(err, f"delivery to {re.escape(url0)} failed[^\n]*; the next attempt goes to "
                             f"{re.escape(url1)}\n", f"{name}: no failover line naming the URL tried")


@unittest.skipUnless(os.path.exists("/usr/sbin/nats-server"), "nats-server is not installed (scripts/deps)")
class NatsClusterFaults(MqttClusterFaults, HostTest):
    cluster_class = NatsCluster


@unittest.skipUnless(os.path.exists(RabbitCluster.server), "rabbitmq-server is not installed (scripts/deps)")
class RabbitClusterFaults(MqttClusterFaults, HostTest):
    # MQTT comes back some 100 s after the whole cluster restarted: that
    # restart is scripts/fleet --collector rabbitmq's
    cluster_class = RabbitCluster
    whole_restart = False


@unittest.skipUnless(os.path.exists("/usr/sbin/haproxy"), "haproxy is not installed (scripts/deps)")
class HaproxyTierFaults(ClusterFaults, HostTest):
    def test_collector_killed_collector_hung_and_all_restarted(self):
        tier = HttpTier(self.dir.name, server_timeout_ms=HAPROXY_SERVER_TIMEOUT_MS)
        self.addCleanup(tier.close)
        self.tally = Tally(tier.received)
        self.start_routers(["--http", tier.url("fleet/{router}")])

        def works():
            try:
                request = urllib.request.Request(tier.url("probe"), data=b"up", method="POST")
                with urllib.request.urlopen(request, timeout=10) as answer:
                    return answer.status == 200
            except OSError:
                return False

        def restart():
            tier.start_all()
            tier.start_balancer()

        def stop_all():
            tier.stop_balancer()
            for index in range(len(tier.addresses)):
                tier.kill(index)

        # one URL, haproxy's: a router's back-off paces each attempt
        self.outage("collector 0 killed", lambda: tier.kill(0), lambda: tier.start(0), works, 1, True)
        self.outage("collector 1 hung", lambda: tier.pause(1), lambda: tier.resume(1), works, 1, True)
        self.outage("haproxy and every collector restarted", stop_all, restart, works, 1)
        self.finish()


if __name__ == "__main__":
    unittest.main()
