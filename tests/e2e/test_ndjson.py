"""End-to-end --format ndjson: every output gets a batch as a row a line,
which a collector reads line by line; --format json stays the array."""

import glob
import json
import os
import sqlite3
import subprocess

from collectors import Broker, ScriptedHttp
from harness import HostTest, sim, wait_until
from scenario import as_row, db_rows


def read_text(path):
    with open(path) as f:
        return f.read()


def lines_of(body):
    """The rows of an NDJSON body, each line parsed on its own; a body that
    does not end in a newline, or a line that is no JSON object, fails."""
    assert body.endswith("\n"), f"the last row without its newline: {body[-80:]!r}"
    rows = []
    for line in body[:-1].split("\n"):
        row = json.loads(line)
        assert isinstance(row, dict), f"a line that is no row: {line!r}"
        rows.append(row)
    return rows


class MqttPayloads:
    """A subscriber that writes each message's payload as one line of hex,
    so that payloads holding newlines stay apart."""

    def __init__(self, broker, path):
        self.path = path
        out = open(path, "ab")
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", broker.user, "-P",
             broker.password, "-t", broker.topic, "-t", broker.probe_topic, "-q", "1", "-F", "%t %x"],
            stdout=out, stderr=subprocess.DEVNULL)
        out.close()
        self.probe_topic = broker.probe_topic
        wait_until(lambda: any(t == self.probe_topic for t, _ in self._messages()),
                   what="the hex subscriber subscribed")

    def _messages(self):
        with open(self.path) as f:
            text = f.read()
        return [tuple(line.split(" ", 1)) if " " in line else (line, "")
                for line in text[:text.rfind("\n") + 1].splitlines()]

    def payloads(self):
        return [bytes.fromhex(x).decode() for t, x in self._messages() if t != self.probe_topic]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class NdjsonBodies(HostTest):
    """One batch, a row a line, through every output, read by its collector."""

    rows = 150
    segments = 64

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", self.rows - 2, "--seed", 47)
        with sqlite3.connect(self.db) as c:  # texts that a line break would cut in two
            c.executemany("INSERT INTO wifi_scanner_data(timestamp, mac_address, hostname, signal_str) "
                          "VALUES (1700000000, ?, ?, -40)",
                          [("02:00:00:00:00:01", "two\nlines"), ("02:00:00:00:00:02", "cr\r\nlf\n")])

    def drain(self, name, *output, fmt="ndjson", delivered=None):
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "-o",
                           f"wifi_segments={self.segments}", "--format", fmt, "--field", "batch={batch_key}",
                           "--field", "site=lab", *output)
        self.assertIn(f"{self.rows if delivered is None else delivered} rows delivered", result.stderr)
        return result

    def check_batches(self, bodies):
        """Every body a row a line; all the database's rows in order, each
        with the fields, the batch key the same within a body and apart
        between them."""
        batches = [lines_of(body) for body in bodies]
        self.assertEqual([len(b) for b in batches],
                         [min(self.segments, self.rows - i) for i in range(0, self.rows, self.segments)])
        rows = [row for batch in batches for row in batch]
        self.assertEqual([as_row(r) for r in rows], db_rows(self.db))
        self.assertEqual([r["site"] for r in rows], ["lab"] * self.rows)
        keys = [{r["batch"] for r in batch} for batch in batches]
        self.assertTrue(all(len(k) == 1 and "" not in k for k in keys), keys)
        self.assertEqual(len(set.union(*keys)), len(batches))
        self.assertIn("two\nlines", [r.get("host") for r in rows])

    def test_every_output_sends_a_row_a_line(self):
        def http():
            server = ScriptedHttp()
            self.addCleanup(server.stop)
            return ["--http", server.url()], lambda: (
                self.assertEqual({h.get("Content-Type") for _, h in server.requests}, {"application/x-ndjson"}),
                server.bodies)[1]

        def http_compressed():
            server = ScriptedHttp()
            self.addCleanup(server.stop)
            return ["--http", server.url(), "--http-compress", "gzip"], lambda: (
                self.assertEqual({h.get("Content-Encoding") for _, h in server.requests}, {"gzip"}),
                server.bodies)[1]

        def mqtt():
            workdir = self.path("broker")
            os.mkdir(workdir)
            broker = Broker(workdir)
            self.addCleanup(broker.close)
            payloads = MqttPayloads(broker, self.path("payloads.hex"))
            self.addCleanup(payloads.close)
            wanted = -(-self.rows // self.segments)

            def bodies():
                wait_until(lambda: len(payloads.payloads()) >= wanted, what="every message at the subscriber")
                return payloads.payloads()
            return ["--mqtt", broker.url(), "--mqtt-password-file", self.write("pw", broker.password)], bodies

        def output_file():
            out = self.path("out.ndjson")
            # a file holds no batch boundaries: the rows are cut by the batch key
            return ["--output-file", out], lambda: self.bodies_by_key(read_text(out))

        def exec_command():
            folder = self.path("batches")
            os.mkdir(folder)
            return ["--exec", f'cat > "$(mktemp -p {folder})"'], lambda: [
                read_text(p) for p in sorted(glob.glob(os.path.join(folder, "*")), key=lambda p: os.stat(p).st_mtime_ns)]

        def standard_output():
            self.stdout_text = ""
            return [], lambda: self.bodies_by_key(self.stdout_text)

        for what, make in [("http", http), ("http gzip", http_compressed), ("mqtt", mqtt),
                           ("output file", output_file), ("exec", exec_command), ("stdout", standard_output)]:
            with self.subTest(what):
                output, bodies = make()
                result = self.drain(self.name("nd"), *output)
                if what == "stdout":
                    self.stdout_text = result.stdout
                self.check_batches(bodies())

    def bodies_by_key(self, text):
        """A stream of rows (a file, standard output) cut into its batches
        by their key, each its lines as they came."""
        lines = text.splitlines(keepends=True)
        bodies = []
        for line in lines:
            key = json.loads(line)["batch"]
            if bodies and json.loads(bodies[-1][0])["batch"] == key:
                bodies[-1].append(line)
            else:
                bodies.append([line])
        self.assertEqual("".join("".join(b) for b in bodies), text, "a line left over")
        return ["".join(b) for b in bodies]

    def test_json_stays_one_array_a_batch(self):
        out = self.path("out.jsonl")
        self.drain(self.name("js"), "--output-file", out, fmt="json")
        with open(out) as f:
            batches = [json.loads(line) for line in f]
        self.assertTrue(all(isinstance(b, list) for b in batches))
        self.assertEqual([as_row(r) for b in batches for r in b], db_rows(self.db))

    def test_a_refused_batch_is_set_aside_as_its_array(self):
        server = ScriptedHttp([("status", 400, {}, "no")])
        self.addCleanup(server.stop)
        dead = self.path("dead.jsonl")
        self.drain(self.name("dl"), "--http", server.url(), "--dead-letter-file", dead,
                   delivered=self.rows - self.segments)
        with open(dead) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(len(records), 1)
        self.assertEqual(lines_of(server.bodies[0]), records[0]["batch"])
        self.assertEqual({r["batch"] for r in records[0]["batch"]}, {records[0]["key"]})
