"""End-to-end presence at an MQTT broker (the last will, "online" at every
connect, "offline" at a clean stop) and the host's heartbeat over MQTT and
HTTP, against a mosquitto broker and a collector started here."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from collectors import ScriptedHttp
from harness import BrokerTest, HostTest, TIMEOUT, sim, wait_until
from scenario import CACHE_DIR

KEEPALIVE = 5  # the shortest the host takes


class Watcher:
    """A subscriber to topics of the broker that stamps each message with
    the time it came (time.monotonic()); it has subscribed once a probe
    published retained beforehand came."""

    def __init__(self, broker, *topics):
        probe = f"presence-probe/{broker.port}"
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", broker.user,
                        "-P", broker.password, "-t", probe, "-m", "here", "-q", "1", "-r"], check=True)
        self.messages = []  # (time, topic, payload)
        self.lock = threading.Lock()
        args = [a for topic in (*topics, probe) for a in ("-t", topic)]
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", broker.user, "-P", broker.password,
             "-q", "1", "-v", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        wait_until(lambda: self.on(probe), what="the watcher subscribed")

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if not line:
                continue  # a payload's own newline
            topic, _, payload = line.partition(" ")
            with self.lock:
                self.messages.append((time.monotonic(), topic, payload))

    def on(self, topic, after=0.0):
        """The messages on topic that came after the time after, as (time, payload)."""
        with self.lock:
            return [(t, p) for t, top, p in self.messages if top == topic and t > after]

    def wait_for(self, topic, payload, after=0.0, timeout=TIMEOUT):
        """The time the first message of that payload came on topic after the time after."""
        def came():
            return next((t for t, p in self.on(topic, after) if p == payload), None)
        return wait_until(came, timeout, lambda: f"no {payload!r} on {topic} after {after}; "
                                                 f"so far {[p[:40] for _, p in self.on(topic)]}")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.thread.join(timeout=10)
        self.proc.stdout.close()


def retained(broker, topic):
    """What the broker keeps on topic for a new subscriber."""
    got = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", broker.user,
                          "-P", broker.password, "-t", topic, "-C", "1", "-W", "10", "--retained-only"],
                         capture_output=True, text=True)
    return got.stdout.rstrip("\n")


class MqttPresence(BrokerTest):
    """--mqtt-will-topic: the broker says "offline" when the host is gone,
    the host says "online" at every connect and "offline" at a clean stop."""

    def setUp(self):
        super().setUp()
        self.watcher = Watcher(self.broker, "presence/#")
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 20, "--seed", 71)

    def tearDown(self):
        self.watcher.close()
        super().tearDown()

    def start_host(self, name, *more):
        return self.start("--name", name, "-o", f"wifi_db={self.db}", "--interval", "50",
                          "--mqtt-keepalive", str(KEEPALIVE), "--mqtt-will-topic", "presence/{instance}",
                          *more, "--mqtt", self.broker.url(), env=self.env)

    def test_kill_restart_and_clean_stop(self):
        for protocol in ("5", "3.1.1"):
            with self.subTest(protocol=protocol):
                name = self.name("presence")
                topic = f"presence/{name}"
                host = self.start_host(name, "--mqtt-protocol", protocol)
                online = self.watcher.wait_for(topic, "online")
                wait_until(lambda: self.confirmed(name) == 20, what="the rows confirmed")
                killed = time.monotonic()
                host.kill()
                offline = self.watcher.wait_for(topic, "offline", after=online)
                print(f"\nMQTT {protocol}: 'offline' {offline - killed:.3f} s after kill -9", file=sys.stderr)
                self.assertLessEqual(offline - killed, 1.5 * KEEPALIVE, "the broker's will, in time")
                # a restart says "online" again, before any batch (none waits)
                host = self.start_host(name, "--mqtt-protocol", protocol)
                again = self.watcher.wait_for(topic, "online", after=offline)
                self.assertEqual(retained(self.broker, topic), "online")
                status, err = host.stop()
                self.assertEqual(status, 0, err)
                self.watcher.wait_for(topic, "offline", after=again)
                self.assertEqual(retained(self.broker, topic), "offline")
                # said by the host itself, retained, QoS 1: a clean DISCONNECT drops the will
                client = f"ds-host-{socket.gethostname()}-{name}"
                said = re.findall(rf"Received PUBLISH from {re.escape(client)} \(d0, q1, r1, m\d+, "
                                  rf"'{re.escape(topic)}', \.\.\. \(7 bytes\)\)", self.broker.log())
                self.assertEqual(len(said), 1, "'offline' published once, by the host's clean stop")
                self.assertNotIn("error", err.replace("0 deliveries failed", ""))

    def test_silent_host_is_said_offline_by_its_keepalive(self):
        """A host that stops answering (its network gone) keeps its socket
        open: the broker says "offline" once the keepalive passed, and the
        host, back, connects and says "online" again."""
        name = self.name("silent")
        topic = f"presence/{name}"
        host = self.start_host(name)
        online = self.watcher.wait_for(topic, "online")
        wait_until(lambda: self.confirmed(name) == 20, what="the rows confirmed")
        os.kill(host.pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            offline = self.watcher.wait_for(topic, "offline", after=online)
            print(f"\n'offline' {offline - stopped:.3f} s after the host went silent "
                  f"(keepalive {KEEPALIVE} s)", file=sys.stderr)
            # the broker's keepalive, not a close: its last ping came at most a
            # keepalive (and the library's second) before the silence
            self.assertGreaterEqual(offline - stopped, 0.5 * KEEPALIVE - 1)
        finally:
            os.kill(host.pid, signal.SIGCONT)
        self.watcher.wait_for(topic, "online", after=offline)
        status, err = host.stop()
        self.assertEqual(status, 0, err)

    def test_a_reload_moves_the_presence(self):
        name = self.name("moved")
        config = self.path("config.json")

        def configure(topic):
            with open(config, "w") as f:
                json.dump({"instances": [{"name": name, "options": {"wifi_db": self.db}, "mqtt": self.broker.url(),
                                          "mqtt_will_topic": topic}]}, f)
        configure("presence/{instance}/one")
        host = self.start("--config", config, env=self.env)
        one, two = f"presence/{name}/one", f"presence/{name}/two"
        online = self.watcher.wait_for(one, "online")
        configure("presence/{instance}/two")
        self.host("reload", "--config", config)
        self.watcher.wait_for(one, "offline", after=online)
        moved = self.watcher.wait_for(two, "online", after=online)
        self.assertEqual((retained(self.broker, one), retained(self.broker, two)), ("offline", "online"))
        code, err = host.stop()
        self.assertEqual(code, 0, err)
        self.watcher.wait_for(two, "offline", after=moved)

    def test_custom_texts_and_placeholders(self):
        name = self.name("texts")
        topic = f"presence/{socket.gethostname()}/{name}"
        host = self.start("--name", name, "-o", f"wifi_db={self.db}", "--mqtt-will-topic",
                          "presence/{hostname}/{instance}", "--mqtt-birth-payload", "up",
                          "--mqtt-will-payload", "down", "--mqtt", self.broker.url(), env=self.env)
        up = self.watcher.wait_for(topic, "up")
        host.kill()
        self.watcher.wait_for(topic, "down", after=up)

    def test_check_connect_publishes_nothing(self):
        name = self.name("check")
        self.host("--check", "--connect", "--name", name, "-o", f"wifi_db={self.db}", "--mqtt-will-topic",
                  "presence/{instance}", "--mqtt", self.broker.url(), env=self.env)
        self.assertEqual(retained(self.broker, f"presence/{name}"), "")


class Heartbeat(BrokerTest):
    """--heartbeat: the host's status, the figures of ds-host status --json,
    every S seconds on an MQTT instance's connection and to a URL."""

    def two_instances(self, a, b, output_of_a, host_keys):
        """Instance a delivers; b's command always fails, so that its rows wait."""
        db_a, db_b = self.path("a.db"), self.path("b.db")
        sim("create", db_a, "--rows", 30, "--seed", 72)
        sim("create", db_b, "--rows", 12, "--seed", 73)
        config = {"host": {"interval": 50, "max_backoff": 200, "heartbeat": 1, **host_keys},
                  "instances": [
                      {"name": a, "options": {"wifi_db": db_a, "wifi_segments": 10}, **output_of_a},
                      {"name": b, "options": {"wifi_db": db_b}, "exec": "exit 3"}]}
        return self.write("config.json", json.dumps(config))

    def settled(self, host, a):
        """Both instances where they stay: a delivered everything, b fails."""
        wait_until(lambda: os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + a)) and self.confirmed(a) == 30,
                   what="a's rows confirmed")
        host.wait_for_stderr("delivery to command: exit 3 failed")

    def status(self, config):
        got = self.host("status", "--config", config, "--json", check=False)
        return {s["instance"]: s for s in map(json.loads, got.stdout.splitlines())}

    def assert_same_figures(self, beat, status, a, b):
        self.assertEqual([i["instance"] for i in beat["instances"]], [a, b])
        self.assertEqual(beat["hostname"], socket.gethostname())
        for one in beat["instances"]:
            expected = status[one["instance"]]
            for key in ("database", "fingerprint", "database_id", "last_confirmed", "highest_id", "waiting",
                        "failing_since", "held_by", "readable"):
                self.assertEqual(one[key], expected[key], f"{one['instance']}: {key}")
        first, second = beat["instances"]
        self.assertEqual((first["last_confirmed"], first["waiting"], first["rows"], first["batches"]),
                         (30, 0, 30, 3))
        self.assertIsNotNone(first["last_delivery"])
        self.assertEqual(first["failures_in_a_row"], 0)
        self.assertEqual((second["last_confirmed"], second["waiting"], second["batches"]), (0, 12, 0))
        self.assertGreater(second["failed"], 0)
        self.assertIsNotNone(second["failing_since"])
        self.assertIsNone(second["last_delivery"])

    def test_over_mqtt_on_the_first_instance_s_connection(self):
        a, b = self.name("beat-a"), self.name("beat-b")
        topic = f"status/{socket.gethostname()}"
        watcher = Watcher(self.broker, "status/#")
        try:
            config = self.two_instances(a, b, {"mqtt": self.broker.url()}, {"heartbeat_topic": "status/{hostname}"})
            host = self.start("--config", config, env=self.env)
            self.settled(host, a)
            # a heartbeat after the figures settled, the status, then three more
            now = time.monotonic()
            first = wait_until(lambda: (watcher.on(topic, now) or [None])[0], what="a heartbeat")[0]
            status = self.status(config)
            beats = wait_until(lambda: (lambda got: got if len(got) >= 3 else None)(
                [json.loads(p) for _, p in watcher.on(topic, first)]), what="three more heartbeats")
            for beat in beats:
                self.assert_same_figures(beat, status, a, b)
            self.assertEqual(json.loads(retained(self.broker, topic))["instances"][0]["instance"], a)
            code, err = host.stop()
            self.assertEqual(code, 0, err)
        finally:
            watcher.close()
        # on a's connection: no other client published it
        published = re.findall(r"Received PUBLISH from (\S+) \(d0, q1, r1, m\d+, 'status/", self.broker.log())
        self.assertEqual(set(published), {f"ds-host-{socket.gethostname()}-{a}"})
        self.assertNotIn("heartbeat", err)

    def test_over_http_beside_a_file_output(self):
        a, b = self.name("post-a"), self.name("post-b")
        # two failures of one cause, one of another, then answered
        collector = ScriptedHttp([("status", 503, {}, ""), ("status", 503, {}, ""), ("status", 500, {}, "")])
        out = self.path("a.jsonl")
        try:
            config = self.two_instances(a, b, {"output_file": out},
                                        {"heartbeat_url": collector.url("/beat/{hostname}")})
            host = self.start("--config", config)
            self.settled(host, a)
            now = time.monotonic()
            wait_until(lambda: any(t > now for t in collector.times), what="a heartbeat after the figures settled")
            with collector.lock:
                answered = len(collector.delivered)
            status = self.status(config)
            wait_until(lambda: len(collector.delivered) >= answered + 3, what="three more heartbeats")
            with collector.lock:
                beats = [json.loads(body) for body in collector.delivered[answered:]]
                paths = set(collector.paths)
            for beat in beats:
                self.assert_same_figures(beat, status, a, b)
            self.assertEqual(paths, {f"/beat/{socket.gethostname()}"})
            host.wait_for_stderr("its heartbeats reach")
            code, err = host.stop()
            self.assertEqual(code, 0, err)
        finally:
            collector.stop()
        failures = re.findall(rf"instance '{a}': its heartbeat failed: (.*)", err)
        self.assertEqual(len(failures), 2, "once per cause: " + err)
        self.assertIn("503", failures[0])
        self.assertIn("500", failures[1])
        # the deliveries went on as without the heartbeat: every row, once
        self.assertEqual(len([row for row in open(out) for row in json.loads(row)]), 30)
        self.assertIn("3 batches, 30 rows delivered", err)


class HeartbeatOverTls(HostTest):
    """A heartbeat URL takes the --http settings: its CA, its headers."""

    def test_https_with_a_header_file(self):
        name = self.name("tls-beat")
        tls = self.path("tls")
        os.mkdir(tls)
        collector = ScriptedHttp(tls_dir=tls)
        self.addCleanup(collector.stop)
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 75)
        headers = self.write("headers", "Authorization: Bearer s3cret-t0ken\n")
        args = ["--name", name, "-o", f"wifi_db={db}", "--heartbeat", "1", "--heartbeat-url",
                collector.url("/beat?token=abc"), "--http-ca", collector.cert, "--http-header-file", headers,
                "--output-file", self.path("out.jsonl")]
        check = self.host("--check", *args)
        self.assertIn(f"heartbeat_url        https://127.0.0.1:{collector.port}/beat?token=\u2026\n", check.stdout)
        host = self.start(*args)
        wait_until(lambda: len(collector.delivered) >= 2, what="two heartbeats")
        code, err = host.stop()
        self.assertEqual(code, 0, err)
        with collector.lock:
            sent = {(path, headers.get("Authorization")) for path, (_, headers) in
                    zip(collector.paths, collector.requests)}
        self.assertEqual(sent, {("/beat?token=abc", "Bearer s3cret-t0ken")})
        for text in (check.stdout + check.stderr, err):
            self.assertNotIn("s3cret", text)
            self.assertNotIn("token=abc", text)


class RefusedSettings(HostTest):
    """Settings that can never work are refused at the start."""

    def test_refused(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 1, "--seed", 74)
        cases = [
            (["--heartbeat", "5", "--output-file", self.path("out")], "--heartbeat has nowhere to go"),
            (["--heartbeat", "5", "--heartbeat-topic", "s/x", "--output-file", self.path("out")],
             "--heartbeat has nowhere to go"),
            (["--mqtt-will-topic", "p/#", "--mqtt", "mqtt://127.0.0.1/t"], "expects a topic to publish to"),
            (["--heartbeat-topic", "p/+/x", "--mqtt", "mqtt://127.0.0.1/t"], "expects a topic to publish to"),
            (["--heartbeat", "5", "--heartbeat-url", "ftp://x/y", "--output-file", self.path("out")],
             "--heartbeat-url"),
            (["--heartbeat", "5", "--heartbeat-url", "http://127.0.0.1/beat", "--http-header-file",
              self.write("headers", "Authorization: Bearer t0ken\n"), "--http", "https://127.0.0.1/scan"],
             "is plain HTTP and would get"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                got = self.host("--check", "-o", f"wifi_db={db}", *args, check=False)
                self.assertEqual(got.returncode, 2, got.stderr)
                self.assertIn(said, got.stderr)
                self.assertNotIn("t0ken", got.stderr)
