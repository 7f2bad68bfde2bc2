"""End-to-end: what a fleet of routers with one configuration needs. Each
router names itself in topics, URLs, headers, client IDs and rows, and every
batch carries a key that a collector keeps the latest body by."""

import json
import os
import re
import shlex
import signal
import socket
import subprocess
import threading
import unittest

from collectors import Broker, Rabbit, ScriptedHttp
from harness import HostTest, output_rows, sim, wait_until
from scenario import HOST, RUNNER, SIM, TIMEOUT, as_row, db_rows

HOSTNAME = socket.gethostname()
try:
    with open("/etc/machine-id") as f:
        MACHINE_ID = f.read().strip()
except FileNotFoundError:
    MACHINE_ID = ""
KEY = re.compile(r"^[0-9a-f]{32}-[0-9a-f]{16}-\d+-\d+-\d+$")  # sender, rows chosen, after, up to, rows


def latest_body_per_key(batches):
    """The collector's rule: per key, the latest body received; (key, rows) pairs."""
    kept = {}
    for key, rows in batches:
        kept.pop(key, None)
        kept[key] = rows
    return [row for rows in kept.values() for row in rows]


class FleetIdentity(HostTest):
    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 20, "--seed", 61)

    @unittest.skipUnless(MACHINE_ID, "the machine has no /etc/machine-id")
    def test_mqtt_topic_client_id_and_fields_name_the_router(self):
        broker = Broker(self.dir.name)
        try:
            name = self.name("fleet")
            topic = f"wifi/{HOSTNAME}/{name}"
            seen = self.path("v5.txt")
            with open(seen, "wb") as out:
                subscriber = subprocess.Popen(
                    ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", broker.user, "-P",
                     broker.password, "-V", "mqttv5", "-t", topic, "-q", "1", "-F", "%P\t%p"],
                    stdout=out, stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: f"{topic} (QoS 1)" in broker.log(), what="the subscriber subscribed")
                self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=5",
                          "--field", "router={hostname}", "--field", "machine: {machine_id}",
                          "--mqtt", f"mqtt://{broker.user}@127.0.0.1:{broker.port}/wifi/{{hostname}}/{{instance}}",
                          env={**os.environ, "DS_MQTT_PASSWORD": Broker.password})

                def lines():
                    with open(seen) as f:
                        text = f.read()
                    return [line for line in text[:text.rfind("\n") + 1].splitlines() if line]
                got = wait_until(lambda: lines() if len(lines()) >= 4 else None, what="4 messages")
            finally:
                subscriber.terminate()
                subscriber.wait(timeout=10)
            keys, rows = [], []
            for line in got:
                properties, payload = line.split("\t", 1)
                keys.append(properties.split("Idempotency-Key:", 1)[1].split()[0])
                rows.extend(json.loads(payload))
            self.assertEqual(len(set(keys)), 4, got)
            self.assertTrue(all(KEY.match(k) for k in keys), keys)
            self.assertEqual([as_row(r) for r in rows], db_rows(self.db))
            for row in rows:
                self.assertEqual((row["router"], row["machine"]), (HOSTNAME, MACHINE_ID))
                self.assertEqual(list(row)[-2:], ["router", "machine"], "after the row's own fields")
            self.assertIn(f"as ds-host-{HOSTNAME}-{name} ", broker.log(), "the default client ID")
        finally:
            broker.close()

    def test_a_reload_reads_the_host_name_again(self):
        """The host in a host-name namespace of its own, renamed while it runs:
        the rows after a reload carry the new name."""
        if os.geteuid() != 0 or subprocess.run(["unshare", "--uts", "true"]).returncode != 0:
            self.skipTest("no host-name namespace can be made")
        out = self.path("out.jsonl")
        config = self.write("fleet.json", json.dumps({"instances": [
            {"name": self.name("renamed"), "options": {"wifi_db": self.db}, "output_file": out,
             "fields": {"router": "{hostname}"}}]}))
        host = self.start("--config", config, "--interval", "50", prefix=["unshare", "--uts"])
        def routers():
            with open(out) as f:
                return [row["router"] for line in f for row in json.loads(line)]
        self.wait_for_rows(out, 20, host)
        subprocess.run(["nsenter", "--uts", "--target", str(host.pid), "hostname", "renamed-router"], check=True)
        host.proc.send_signal(signal.SIGHUP)
        host.wait_for_stderr("1 changed")
        sim("append", self.db, "--rows", 5, "--seed", 63)
        self.wait_for_rows(out, 25, host)
        self.assertEqual(routers(), [HOSTNAME] * 20 + ["renamed-router"] * 5)
        self.assertEqual(socket.gethostname(), HOSTNAME, "the test's own host name untouched")

    def test_http_url_and_header_name_the_router(self):
        server = ScriptedHttp()
        try:
            name = self.name("fleethttp")
            self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=10",
                      "--http", server.url(path="/in/{hostname}/{instance}"), "--http-header", "X-Router: {hostname}")
            self.assertEqual(len(server.requests), 2)
        finally:
            server.stop()
        self.assertEqual(server.paths, [f"/in/{HOSTNAME}/{name}"] * 2)
        self.assertEqual({headers["X-Router"] for _, headers in server.requests}, {HOSTNAME})

    def test_the_packaged_examples_check(self):
        """Every router can take the same file: it names itself."""
        examples = os.path.join(os.path.dirname(__file__), "../../package/examples")
        password = self.write("mqtt-password", "secret\n")
        headers = self.write("http-headers", "Authorization: Bearer secret\n")
        for example in ("mqtt.json", "http.json"):
            with self.subTest(example):
                with open(os.path.join(examples, example)) as f:
                    text = f.read()
                text = (text.replace("/var/lib/wifi-scan/wifi_scan_db", self.db)
                        .replace("/etc/ds-host/mqtt-password", password)
                        .replace("/etc/ds-host/http-headers", headers)
                        .replace("/var/lib/ds-host/refused.jsonl", self.path("refused.jsonl")))
                result = self.host("--config", self.write(example, text), "--check")
                self.assertIn(f"/wifi/{HOSTNAME}", result.stdout)
                self.assertNotIn("secret", result.stdout + result.stderr)

    def test_check_connect_reaches_each_output_and_sends_no_row(self):
        broker = Broker(self.dir.name)
        server = ScriptedHttp()
        db = self.db
        try:
            out = self.path("never.jsonl")
            config = self.write("c.json", json.dumps({"instances": [
                {"name": "m", "mqtt": broker.url(), "options": {"wifi_db": db}},
                {"name": "h", "http": server.url(), "http_headers": {"Authorization": "Bearer t0ken"},
                 "options": {"wifi_db": db}},
                {"name": "f", "output_file": out, "options": {"wifi_db": db}}]}))
            cases = [  # (the password, the HTTP answer to HEAD, the exit status, what is said)
                (Broker.password, 200, 0, [f"instance 'm': {broker.url(user=False)}: connected and logged in as "
                                           f"'router', client ID 'ds-host-{HOSTNAME}-m'",
                                           f"instance 'h': {server.url()}: reached (HTTP 200 to a HEAD request)",
                                           "instance 'f': nothing to connect to"]),
                ("wrong", 401, 2, ["instance 'm': cannot connect: ", "Not authorized",
                                   f"instance 'h': cannot connect: {server.url()}: the credentials were refused "
                                   "(HTTP 401 to a HEAD request)"]),
            ]
            for password, head, status, said in cases:
                with self.subTest(head=head):
                    server.head_status = head
                    result = self.host("--check", "--connect", "--config", config, check=False,
                                       env={**os.environ, "DS_MQTT_PASSWORD": password})
                    self.assertEqual(result.returncode, status, result.stderr)
                    for text in said:
                        self.assertIn(text, result.stderr)
                    self.assertNotIn("t0ken", result.stderr + result.stdout)
            self.assertEqual(server.bodies, [], "no row sent")
            self.assertEqual({h.get("Authorization") for h in server.heads}, {"Bearer t0ken"})
            self.assertEqual(broker.messages(), [])
            self.assertFalse(os.path.exists(out), "nothing created")
            alone = self.host("--connect", "-o", f"wifi_db={db}", check=False)
            self.assertEqual(alone.returncode, 2)
            self.assertIn("--connect goes with --check", alone.stderr)
        finally:
            server.stop()
            broker.close()

    def test_refused_before_anything_runs(self):
        """--check and a run refuse alike, naming the instance and the setting."""
        db = self.db
        cases = [
            ("one client ID for two instances of one broker",
             [{"name": "a", "mqtt": "mqtt://127.0.0.1:1883/t", "mqtt_client_id": "router-{hostname}"},
              {"name": "b", "mqtt": "mqtt://127.0.0.1:1883/u", "mqtt_client_id": "router-{hostname}"}],
             f"instances 'a' and 'b' both use the client ID 'router-{HOSTNAME}' at 127.0.0.1:1883"),
            ("an unknown placeholder", [{"name": "a", "mqtt": "mqtt://127.0.0.1/t/{hostnme}"}],
             "instance 'a': mqtt: the placeholder {hostnme} is unknown (there are {hostname}, {instance} and "
             "{machine_id})"),
            ("an instance name that cannot be a topic level", [{"name": "a/b", "mqtt": "mqtt://127.0.0.1/t/{instance}"}],
             "{instance} is 'a/b', which cannot go into an MQTT topic"),
            ("a field without a name", [{"name": "a", "output_file": self.path("o"), "fields": {"": "x"}}],
             "--field expects NAME=VALUE"),
            # rows without it would carry a made-up value of the plug-in's own field
            ("a field the plug-in's rows have", [{"name": "a", "output_file": self.path("o"), "fields": {"host": "x"}}],
             "instance 'a': --field host: the plug-in's rows have a field of that name; a fixed field takes a name "
             "that is none of theirs (timestamp, date, date_iso_8601, mac, host, signal)"),
        ]
        for case, instances, said in cases:
            with self.subTest(case):
                for instance in instances:
                    instance["options"] = {"wifi_db": db}
                config = self.write("config.json", json.dumps({"instances": instances}))
                for check in (["--check"], ["--drain"]):
                    result = self.host("--config", config, *check, check=False)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(said, result.stderr)
        # two brokers, or two IDs, are no conflict
        config = self.write("config.json", json.dumps({"instances": [
            {"name": "a", "mqtt": "mqtt://127.0.0.1:1883/t", "options": {"wifi_db": db}},
            {"name": "b", "mqtt": "mqtt://127.0.0.1:1883/t", "options": {"wifi_db": db}},
            {"name": "c", "mqtt": "mqtt://127.0.0.2:1883/t", "mqtt_client_id": "x", "options": {"wifi_db": db}},
            {"name": "d", "mqtt": "mqtt://127.0.0.1:1884/t", "mqtt_client_id": "x", "options": {"wifi_db": db}}]}))
        result = self.host("--config", config, "--check")
        self.assertIn(f"mqtt://127.0.0.1:1883/t", result.stdout)


class BatchKey(HostTest):
    """A killed delivery is repeated after the restart with the same key, and
    the collector's rule (per key, the latest body) holds every row once."""

    def test_same_key_after_a_kill_and_a_restart(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 60, "--seed", 62)
        name = self.name("key")
        log = self.path("deliveries")
        held, release = self.path("held"), self.path("release")
        os.mkfifo(release)
        # each batch appended with its key; the third attempt is held until
        # the test releases it (the host is killed while it waits), every
        # other one delivered
        command = (f"n=$(cat {log}.count 2>/dev/null || echo 0); echo $((n + 1)) > {log}.count; "
                   f"body=$(cat); printf '%s\\t%s\\n' \"$DS_BATCH_KEY\" \"$body\" >> {log}; "
                   f"if [ $n = 2 ]; then touch {held}; exec cat {release} >/dev/null; fi")
        args = ("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--exec", command)
        host = self.start(*args, "--drain")
        wait_until(lambda: os.path.exists(held), what="the third batch held")
        host.proc.send_signal(signal.SIGKILL)
        host.kill()
        with open(release, "w"):  # the held command reads its end and ends
            pass
        sim("append", db, "--rows", 5, "--seed", 63)
        self.host(*args, "--drain")
        with open(log) as f:
            batches = [(key, [as_row(r) for r in json.loads(body)]) for key, body in
                       (line.rstrip("\n").split("\t", 1) for line in f)]
        keys = [key for key, _ in batches]
        self.assertTrue(all(KEY.match(k) for k in keys), keys)
        self.assertEqual(keys[2], keys[3], "the killed batch's repeat has its key")
        self.assertEqual(batches[2][1], batches[3][1], "and its rows")
        self.assertEqual(len(set(keys)), len(keys) - 1, "every other batch a key of its own")
        self.assertEqual(latest_body_per_key(batches), db_rows(db), "every row once after the rule")
        self.assertNotEqual([r for _, rows in batches for r in rows], db_rows(db), "without it, a repeat")


def first_body_per_key(batches):
    """The other collector's rule: per key, the first body received."""
    kept = {}
    for key, rows in batches:
        kept.setdefault(key, rows)
    return [row for rows in kept.values() for row in rows]


class KeysNameTheirRows(HostTest):
    """Every body with one key is the same, and two routers never share a
    key: a collector keeping the first or the latest body per key loses
    nothing and keeps no repeat."""

    def test_a_late_answer_while_the_scanner_writes(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 71)
        # the first POST answered too late for the host, which tries again
        server = ScriptedHttp([("hang",)])
        self.addCleanup(server.stop)
        host = self.start("--name", self.name("late"), "-o", f"wifi_db={db}", "-o", "wifi_segments=20",
                          "--delivery-timeout", "2000", "--interval", "500", "--http", server.url())
        wait_until(lambda: len(server.bodies) >= 1, what="the first POST")
        sim("append", db, "--rows", 10, "--seed", 72)  # while the first attempt waits
        wait_until(lambda: len(server.rows()) == 15, what="every row delivered")
        host.stop()
        with server.lock:
            batches = [(h["Idempotency-Key"], [as_row(r) for r in json.loads(b)])
                       for (_, h), b in zip(server.requests, server.bodies)]
        by_key = {}
        for key, rows in batches:
            by_key.setdefault(key, []).append(rows)
        repeated = [bodies for bodies in by_key.values() if len(bodies) > 1]
        self.assertTrue(repeated, "the late batch went again")
        for bodies in repeated:
            self.assertEqual(bodies[0], bodies[-1], "one body per key")
        for rule in (first_body_per_key, latest_body_per_key):
            self.assertEqual(sorted(map(str, rule(batches))), sorted(map(str, db_rows(db))), rule.__name__)

    def test_the_key_in_every_row_where_the_transport_has_none(self):
        """{batch_key} in a field: MQTT 3.1.1, files and commands can drop
        repeats by row; a batch that failed goes again with the same."""
        db, log = self.path("scan.db"), self.path("deliveries")
        sim("create", db, "--rows", 6, "--seed", 74)
        # the first attempt fails: the retry must carry the same key in its rows
        command = (f"printf '%s\\t%s\\n' \"$DS_BATCH_KEY\" \"$(cat)\" >> {log}; "
                   f"[ -e {log}.once ] || {{ touch {log}.once; exit 1; }}")
        self.host("--drain", "--name", self.name("rowkey"), "-o", f"wifi_db={db}", "-o", "wifi_segments=3",
                  "--field", "batch={batch_key}", "--field", "router={hostname}", "--interval", "10",
                  "--exec", command)
        with open(log) as f:
            attempts = [line.rstrip("\n").split("\t", 1) for line in f]
        self.assertEqual(len(attempts), 3, "a failed attempt and two batches")
        self.assertEqual(attempts[0], attempts[1], "the retry: key and body as they were")
        for key, body in attempts:
            rows = json.loads(body)
            self.assertTrue(KEY.match(key), key)
            self.assertEqual({r["batch"] for r in rows}, {key})
            self.assertEqual({r["router"] for r in rows}, {HOSTNAME})
        refused = self.host("--check", "-o", f"wifi_db={db}", "--field", "x={batch_keys}", check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("and {batch_key})", refused.stderr)

    def test_two_routers_with_one_database_image(self):
        # each router its own machine ID and progress, in a mount namespace
        # of its own; one database copied to both, one instance name
        db = self.path("scan.db")
        sim("create", db, "--rows", 12, "--seed", 73)
        log = self.path("deliveries")
        command = f"printf '%s\\t%s\\n' \"$DS_BATCH_KEY\" \"$(cat)\" >> {log}"
        name = self.name("image")
        for router in ("a", "b"):
            folder = self.path(router)
            os.mkdir(folder)
            os.mkdir(os.path.join(folder, "progress"))
            with open(os.path.join(folder, "machine-id"), "w") as f:
                f.write((router * 32) + "\n")
            copy = os.path.join(folder, "scan.db")
            with open(db, "rb") as src, open(copy, "wb") as dst:
                dst.write(src.read())
            inner = " ".join([*RUNNER, HOST, "--drain", "--name", name, "-o", f"wifi_db={copy}",
                              "-o", "wifi_segments=5", "--exec", shlex.quote(command)])
            subprocess.run(["unshare", "--mount", "sh", "-c",
                            f"mount --bind {folder}/machine-id /etc/machine-id && "
                            f"mount --bind {folder}/progress /var/run/ds && exec {inner}"],
                           check=True, capture_output=True, timeout=TIMEOUT)
        with open(log) as f:
            batches = [(key, [as_row(r) for r in json.loads(body)]) for key, body in
                       (line.rstrip("\n").split("\t", 1) for line in f)]
        keys = {router: {k for k, _ in batches if k.startswith(router * 32)} for router in "ab"}
        self.assertEqual([len(keys["a"]), len(keys["b"])], [3, 3], [k for k, _ in batches])
        self.assertFalse(keys["a"] & keys["b"])
        for rule in (first_body_per_key, latest_body_per_key):
            self.assertEqual(len(rule(batches)), 24, f"{rule.__name__}: each router's 12 rows")


class DeadLetters(HostTest):
    def test_a_batch_refused_for_good_is_set_aside_and_the_instance_goes_on(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 65)
        aside = self.path("aside.jsonl")
        server = ScriptedHttp([("status", 200, {}, ""), ("status", 422, {}, "<html><title>bad row</title>")])
        name = self.name("aside")
        try:
            result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10",
                               "--max-backoff", "100", "--dead-letter-file", aside, "--http", server.url())
        finally:
            server.stop()
        self.assertEqual(len(server.bodies), 3, "each batch once: the refused one not again")
        self.assertEqual(self.confirmed(name), 30)
        with open(aside) as f:
            [entry] = [json.loads(line) for line in f]
        self.assertEqual(entry["instance"], name)
        self.assertEqual(entry["key"], server.requests[1][1]["Idempotency-Key"])
        self.assertEqual(entry["reason"], f"{server.url()}: refused by the collector (HTTP 422 Unprocessable "
                                          "Content: bad row)")
        self.assertEqual(entry["batch"], json.loads(server.bodies[1]))
        self.assertRegex(entry["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(os.stat(aside).st_mode & 0o777, 0o600)
        self.assertIn(f"set aside in '{aside}' with its key", result.stderr)
        status = self.host("status", "--name", name, "-o", f"wifi_db={db}", "--dead-letter-file", aside, check=False)
        self.assertIn(f"1 refused batch in '{aside}'", status.stdout)
        # a short line and a torn last line (a kill during an append) are counted, never a crash
        with open(aside, "a") as f:
            f.write('{"ti\n{"time":"2027-01-02T')
        status = self.host("status", "--name", name, "-o", f"wifi_db={db}", "--dead-letter-file", aside, check=False)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn(f"set aside       1 refused batch in '{aside}', 2 torn lines\n", status.stdout)
        checked = self.host("--check", "--name", name, "-o", f"wifi_db={db}", "--dead-letter-file", aside,
                            check=False)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn(f"ds-host: warning: instance '{name}': 1 refused batch in '{aside}', 2 torn lines\n",
                      checked.stderr)
        # a file the host cannot append to is refused before anything runs
        refused = self.host("--check", "-o", f"wifi_db={db}", "--dead-letter-file", self.dir.name, check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(f"--dead-letter-file: '{self.dir.name}' is not a regular file", refused.stderr)

    def test_a_target_that_refuses_the_credentials_sets_nothing_aside(self):
        # 401 is the target's fault, not the batch's: retried with the back-off, never set aside,
        # and a drain that gives up exits 1
        db = self.path("scan.db")
        sim("create", db, "--rows", 10, "--seed", 70)
        aside = self.path("aside.jsonl")
        headers = self.path("headers")
        with open(headers, "w") as f:
            f.write("Authorization: Bearer stale-token\n")
        server = ScriptedHttp([("status", 401, {}, "<html><title>401 Authorization Required</title>")] * 3)
        name = self.name("unauthorized")
        try:
            result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "--max-backoff", "100",
                               "--max-failures", "3", "--dead-letter-file", aside, "--http-header-file", headers,
                               "--http", server.url(), check=False)
        finally:
            server.stop()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertFalse(os.path.exists(aside) and os.path.getsize(aside), "nothing set aside")
        self.assertNotIn("set aside", result.stderr)
        self.assertEqual(len(server.bodies), 3, "one batch, tried --max-failures times")
        self.assertEqual(len(set(server.bodies)), 1)
        self.assertEqual(self.confirmed(name), 0)
        self.assertIn("answered HTTP 401 Unauthorized: Authorization Required; check the credentials "
                      "(the headers of --http-header-file)", result.stderr)
        self.assertIn(f"instance '{name}' stopped after 3 failed deliveries in a row", result.stderr)
        self.assertNotIn("stale-token", result.stderr)

    def test_a_fifo_put_in_place_of_the_file_after_the_start(self):
        # the start refuses one; put there later it never holds the host in open(): the refused batch is kept
        db = self.path("scan.db")
        sim("create", db, "--rows", 10, "--seed", 68)
        aside = self.path("aside.jsonl")
        server = ScriptedHttp([("status", 200, {}, ""), ("status", 422, {}, "")])
        name = self.name("asidefifo")
        try:
            host = self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "10",
                              "--max-backoff", "100", "--dead-letter-file", aside, "--http", server.url())
            wait_until(lambda: len(server.delivered) == 1, what="the first batch delivered")
            os.mkfifo(aside)
            sim("append", db, "--rows", 10, "--seed", 69)
            host.wait_for_stderr(f"the refused batch cannot be set aside: '{aside}' is not a regular file; "
                                 "it is kept and retried")
            wait_until(lambda: len(server.delivered) == 2, what="the refused batch delivered at its retry")
            status, err = host.stop()
        finally:
            server.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.confirmed(name), 20)
        self.assertEqual(server.bodies[1], server.bodies[2], "the refused batch itself retried")


class Failover(HostTest):
    """Several URLs: a failed delivery sends the next attempt to the next,
    and after --failover-return the first is tried again."""

    def test_the_next_url_at_once_and_a_round_of_failures_paced(self):
        # --interval an hour: what comes before it is the failover's own pace
        db = self.path("scan.db")
        sim("create", db, "--rows", 3, "--seed", 68)
        dead = [ScriptedHttp([("status", 503, {}, "down")] * 100) for _ in range(2)]
        for server in dead:
            self.addCleanup(server.stop)
        alive = ScriptedHttp()
        self.addCleanup(alive.stop)
        host = self.start("--name", self.name("fast"), "-o", f"wifi_db={db}", "--interval", "3600000",
                          "--http", dead[0].url(), "--http", dead[1].url(), "--http", alive.url())
        wait_until(lambda: len(alive.delivered) >= 1, timeout=60, what="the third URL, well before the interval")
        self.assertEqual([len(d.bodies) for d in dead], [1, 1])
        host.stop()
        # every URL failing: after the round, the instance's own pause
        host = self.start("--name", self.name("round"), "-o", f"wifi_db={db}", "--interval", "3600000",
                          "--http", dead[0].url(), "--http", dead[1].url())
        wait_until(lambda: len(dead[1].bodies) >= 2, what="the round tried")
        host.wait_for_stderr(f"the next attempt goes to {dead[0].url()}")
        self.assertEqual(len(dead[0].bodies), 2, "the first again only after the instance's pause")
        host.stop()

    def test_next_url_after_a_failure_and_back_to_the_first(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 66)
        first = ScriptedHttp([("status", 503, {}, "down for a moment")])
        second = ScriptedHttp()
        name = self.name("failover")
        config = self.write("config.json", json.dumps({"instances": [{
            "name": name, "options": {"wifi_db": db, "wifi_segments": "10"},
            "http": [first.url(), second.url()], "failover_return": 1}]}))
        metrics = self.path("ds-host.prom")
        writer = None
        try:
            host = self.start("--config", config, "--interval", "20", "--max-backoff", "50",
                              "--metrics-file", metrics, "--metrics-interval", "1")
            host.wait_for_stderr(f"the next attempt goes to {second.url()}")
            wait_until(lambda: len(second.delivered) >= 2, what="both batches at the second URL")
            status = self.host("status", "--config", config)
            self.assertIn(f"sending to      {second.url()}", status.stdout)
            def metrics_text():
                with open(metrics) as f:
                    return f.read()
            wait_until(lambda: os.path.exists(metrics) and f'target="{second.url()}"}} 1' in metrics_text(),
                       what="the target in the metrics")
            # rows that keep coming: a batch a second or more after the move goes to the first again
            writer = subprocess.Popen([*RUNNER, SIM, "live", db, "--rate", "20", "--rows", "100000", "--seed", "67"],
                                      stdout=subprocess.DEVNULL)
            wait_until(lambda: len(first.delivered) >= 1, what="a batch at the first URL again")
            host.wait_for_stderr(f"going back to {first.url()} after 1 s on {second.url()}")
        finally:
            if writer:
                writer.kill()
                writer.wait()
            first.stop()
            second.stop()
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        # the URL tried, not the whole list, then where the next attempt goes
        self.assertRegex(err, rf"delivery to {re.escape(first.url())} failed: [^\n]*503[^\n]*; "
                              rf"the next attempt goes to {re.escape(second.url())}\n")
        self.assertNotIn(f"{first.url()}, {second.url()}", err)
        # the writer wrote on until the end: what was delivered, once each, wherever it went
        delivered = [as_row(r) for server in (first, second) for body in server.delivered for r in json.loads(body)]
        self.assertEqual(len(delivered), len(set(delivered)))
        self.assertLessEqual(set(db_rows(db)[:20]), set(delivered))
        self.assertLessEqual(set(delivered), set(db_rows(db)))


class BrokersNotOurs(HostTest):
    """What a broker other than mosquitto, or another client, does to the
    connection, said as such."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 20, "--seed", 64)

    def test_a_broker_that_closes_an_mqtt5_connect_is_named_for_its_protocol(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]

        def close_each():  # as RabbitMQ before 3.13 does with MQTT 5
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                connection.recv(1024)
                connection.close()
        thread = threading.Thread(target=close_each, daemon=True)
        thread.start()
        try:
            result = self.host("--drain", "--name", self.name("v311"), "-o", f"wifi_db={self.db}",
                               "--max-failures", "1", "--mqtt", f"mqtt://127.0.0.1:{port}/t", check=False)
        finally:
            listener.close()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("closed before it answered the MQTT 5 connect: the broker may speak only 3.1.1 "
                      "(give --mqtt-protocol 3.1.1)", result.stderr)

    def test_user_from_the_flag_or_percent_decoded_from_the_url(self):
        broker = Broker(self.dir.name)
        env = {**os.environ, "DS_MQTT_PASSWORD": Broker.password}
        encoded = "".join(f"%{ord(c):02X}" for c in Broker.user)  # every byte encoded
        try:
            for case, user_args in (("--mqtt-user", ["--mqtt-user", Broker.user, "--mqtt",
                                                     f"mqtt://127.0.0.1:{broker.port}/{Broker.topic}"]),
                                    ("percent-encoded", ["--mqtt", f"mqtt://{encoded}@127.0.0.1:{broker.port}/"
                                                         f"{Broker.topic}"])):
                with self.subTest(case):
                    self.host("--drain", "--name", self.name("user"), "-o", f"wifi_db={self.db}",
                              "-o", "wifi_segments=20", "--mqtt-protocol", "3.1.1", *user_args, env=env)
            wait_until(lambda: len(broker.rows()) >= 40, what="both runs' rows at the subscriber")
            both = self.host("--check", "-o", f"wifi_db={self.db}", "--mqtt-user", "x", "--mqtt", broker.url(),
                             env=env, check=False)
            self.assertEqual(both.returncode, 2)
            self.assertIn("the MQTT user is in the URL and in --mqtt-user: give it once", both.stderr)
        finally:
            broker.close()

    def test_a_takeover_by_a_client_of_the_same_id(self):
        broker = Broker(self.dir.name)
        env = {**os.environ, "DS_MQTT_PASSWORD": Broker.password}
        try:
            # a broker that says why (MQTT 5's reason 0x8E) gets the first text;
            # mosquitto 2.0.11 closes the connection without a reason, which is
            # a takeover only once closes follow fresh connects again and again:
            # the other client and the host take the ID from each other in turns
            taken = "another client connected with the client ID '{id}', and the broker dropped this one"
            may = ("times in a row each within 5 s of its connect: another client with this ID may be "
                   "connecting (client ID '{id}'; give each host its own, --mqtt-client-id)")
            for protocol, option in (("5", "mqttv5"), ("3.1.1", "mqttv311")):
                with self.subTest(protocol):
                    client_id = f"router-{self.name('takeover')}"
                    host = self.start("--name", self.name("takeover"), "-o", f"wifi_db={self.db}",
                                      "-o", "wifi_segments=5", "--interval", "20", "--max-backoff", "100",
                                      "--mqtt-protocol", protocol, "--mqtt-client-id", client_id,
                                      "--mqtt", broker.url(), env=env)
                    wait_until(lambda: f"as {client_id} " in broker.log(), what="the host connected")
                    # rows that keep coming: the host connects again for each batch
                    writer = subprocess.Popen([*RUNNER, SIM, "live", self.db, "--rate", "20", "--rows", "100000",
                                               "--seed", str(int(protocol[0]) + 90)], stdout=subprocess.DEVNULL)
                    other = subprocess.Popen(
                        ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", Broker.user, "-P",
                         Broker.password, "-V", option, "-i", client_id, "-t", "elsewhere"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        wait_until(lambda: any(text.format(id=client_id) in host.stderr() for text in (taken, may)),
                                   what=lambda: f"a takeover said in {host.stderr()!r}")
                    finally:
                        other.terminate()
                        other.wait(timeout=10)
                        writer.kill()
                        writer.wait()
                    host.stop()
        finally:
            broker.close()


@unittest.skipUnless(os.path.exists(Rabbit.server), "rabbitmq-server is not installed (scripts/deps installs it)")
class RabbitMq(HostTest):
    """RabbitMQ 3.10's MQTT plug-in speaks 3.1.1 only, and its logins are
    VHOST:USER."""

    def test_protocol_hint_and_a_vhost_login(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 68)
        rabbit = Rabbit(self.dir.name)
        try:
            env = {**os.environ, "DS_MQTT_PASSWORD": Rabbit.password}
            subscriber = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(rabbit.port), "-V", "mqttv311",
                          "-u", rabbit.login(), "-P", Rabbit.password, "-c", "-i", "e2e-collector", "-q", "1",
                          "-t", "wifi/#"]
            # a durable subscription, whose queue keeps what comes while nobody reads; the
            # broker takes logins a moment after its listener is up (its definitions load)
            wait_until(lambda: subprocess.run([*subscriber, "-E"], timeout=60, capture_output=True).returncode == 0,
                       what="the subscription at RabbitMQ")
            url = f"mqtt://127.0.0.1:{rabbit.port}/wifi/{{hostname}}"
            refused = self.host("--drain", "--name", self.name("rq5"), "-o", f"wifi_db={db}", "--max-failures", "1",
                                "--mqtt-user", rabbit.login(), "--mqtt", url, env=env, check=False)
            self.assertEqual(refused.returncode, 1, refused.stderr)
            self.assertIn("closed before it answered the MQTT 5 connect: the broker may speak only 3.1.1 "
                          "(give --mqtt-protocol 3.1.1)", refused.stderr)
            for user_args in (["--mqtt-user", rabbit.login(), "--mqtt", url],
                              ["--mqtt", f"mqtt://{Rabbit.vhost}%3A{Rabbit.user}@127.0.0.1:{rabbit.port}/wifi/{{hostname}}"]):
                self.host("--drain", "--name", self.name("rq"), "-o", f"wifi_db={db}", "-o", "wifi_segments=10",
                          "--mqtt-protocol", "3.1.1", *user_args, env=env)
            got = subprocess.run([*subscriber, "-C", "4", "-W", "120", "-v"], check=True, timeout=180,
                                 capture_output=True, text=True).stdout.splitlines()
            got = [line for line in got if line]  # each payload ends in its own newline
        finally:
            rabbit.close()
        topics = {line.split(" ", 1)[0] for line in got}
        rows = [as_row(r) for line in got for r in json.loads(line.split(" ", 1)[1])]
        self.assertEqual(topics, {f"wifi/{HOSTNAME}"})
        self.assertEqual(sorted(rows), sorted(db_rows(db) * 2), "each run's rows, through the vhost")


if __name__ == "__main__":
    unittest.main()
