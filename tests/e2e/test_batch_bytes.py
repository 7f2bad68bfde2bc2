"""End-to-end batches that fit: --max-batch-bytes cuts a batch into parts
that a collector's body limit takes, a 413 halves a part down to a row,
each part with the key of its rows, and a kill between parts sends only
what was not delivered, with the same keys."""

import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess

from collectors import Broker, ScriptedHttp, end_process
from harness import HostTest, sim, wait_until
from scenario import CACHE_DIR, as_row, db_rows

KEY = re.compile(r"^[0-9a-f]{32}-[0-9a-f]{16}-(-?\d+)-(-?\d+)-(\d+)$")
LIMIT = 20000  # the collector's largest body


def rows_of(body):
    """The rows of a body: a JSON array, or a row a line."""
    if body.startswith("["):
        return json.loads(body)
    return [json.loads(line) for line in body.splitlines()]


def row_ids(db):
    with sqlite3.connect(db) as c:
        return [r[0] for r in c.execute("SELECT id FROM wifi_scanner_data ORDER BY id")]


def count_lines(path):
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return sum(1 for _ in f)


def first_body_per_key(batches):
    """A collector's rule: per key, the first body received."""
    kept = {}
    for key, rows in batches:
        kept.setdefault(key, rows)
    return list(kept.items())


class BatchesThatFit(HostTest):
    rows = 1000
    segments = 512

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", self.rows, "--seed", 53)

    def delivered(self, server):
        """(key, rows) of every body answered 2xx, in order; the key of the
        header, which a row's batch field, where it has one, repeats."""
        with server.lock:
            pairs = list(zip(server.delivered_headers, server.delivered))
        batches = []
        for headers, body in pairs:
            key, rows = headers["Idempotency-Key"], rows_of(body)
            for row in rows:
                self.assertEqual(row.get("batch", key), key, "a row names its body's key")
            batches.append((key, [as_row(r) for r in rows]))
        return batches

    def check_keys_name_their_rows(self, batches, db=None, start_after=0):
        """Under the first-body rule every row once, in order; and each
        kept body's key names its rows: AFTER the ID before its first row,
        UPTO its last row's, COUNT its rows."""
        db = db or self.db
        kept = first_body_per_key(batches)
        expected = db_rows(db, "id > ?", (start_after,))
        self.assertEqual([r for _, rows in kept for r in rows], expected, "0 lost, 0 duplicates")
        ids = [i for i in row_ids(db) if i > start_after]
        at, after = 0, start_after
        for key, rows in kept:
            m = KEY.match(key)
            self.assertTrue(m, key)
            self.assertEqual((int(m[1]), int(m[2]), int(m[3])), (after, ids[at + len(rows) - 1], len(rows)), key)
            at += len(rows)
            after = ids[at - 1]

    def drain(self, server, *args):
        name = self.name("fit")
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "-o",
                           f"wifi_segments={self.segments}", "--http", server.url(), "--max-failures", "1", *args)
        return name, result

    def test_a_cap_under_the_limit_meets_no_413(self):
        cases = [
            ("an array", []),
            ("a row a line", ["--format", "ndjson"]),
            ("the key in every row", ["--field", "batch={batch_key}", "--field", "site=lab"]),
        ]
        for case, args in cases:
            with self.subTest(case):
                server = ScriptedHttp(max_body=LIMIT)
                self.addCleanup(server.stop)
                name, result = self.drain(server, "--max-batch-bytes", str(LIMIT - 1000), *args)
                self.assertEqual(server.too_large, 0, result.stderr)
                self.assertTrue(all(size <= LIMIT - 1000 for size in server.wire_bytes), server.wire_bytes)
                self.assertGreater(len(server.bodies), 4, "batches of 512 rows went in parts")
                self.assertEqual(len(server.bodies), len(server.delivered), "each part went once")
                self.assertIn(f"{len(server.bodies)} batches, {self.rows} rows delivered, 0 deliveries failed",
                              result.stderr)
                self.assertEqual(self.confirmed(name), self.rows)
                self.check_keys_name_their_rows(self.delivered(server))
                self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, f".wifiscan_{name}.cut")),
                                 "the note of the parts goes with the commit")

    def test_413_halves_the_batch_until_its_parts_fit(self):
        server = ScriptedHttp(max_body=LIMIT)
        self.addCleanup(server.stop)
        aside = self.path("aside.jsonl")
        name, result = self.drain(server, "--dead-letter-file", aside, "--field", "batch={batch_key}")
        self.assertGreater(server.too_large, 0)
        self.assertNotIn("set aside", result.stderr)
        self.assertFalse(os.path.exists(aside), "0 set aside")
        self.assertEqual(self.confirmed(name), self.rows)
        self.assertEqual(result.stderr.count("too large for the peer"), 1, result.stderr)
        self.assertIn("it goes again in halves, down to a row", result.stderr)
        with server.lock:
            sizes = list(server.wire_bytes)
        self.assertEqual(len([s for s in sizes if s > LIMIT]), server.too_large, "only bodies over the limit refused")
        self.check_keys_name_their_rows(self.delivered(server))

    def test_a_failed_part_goes_again_as_it_was_and_the_parts_before_it_stay(self):
        server = ScriptedHttp([("status", 200, {}, ""), ("status", 503, {}, "busy")], max_body=LIMIT)
        self.addCleanup(server.stop)
        name, result = self.drain(server, "--max-batch-bytes", str(LIMIT - 1000), "--interval", "10",
                                  "--max-failures", "3", "--field", "batch={batch_key}")
        self.assertIn("1 delivery failed", result.stderr)
        with server.lock:
            keys = [h["Idempotency-Key"] for _, h in server.requests]
            bodies = list(server.bodies)
        self.assertEqual(keys[2], keys[1], "the failed part again, with its key")
        self.assertEqual(bodies[2], bodies[1], "byte for byte")
        self.assertEqual(len(set(keys)), len(keys) - 1, "every other part once")
        self.assertEqual(self.confirmed(name), self.rows)
        self.check_keys_name_their_rows(self.delivered(server))

    def test_a_row_still_refused_alone_is_set_aside_with_its_key(self):
        """A row larger than the collector takes, among others: it alone is
        set aside, the others go on."""
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO wifi_scanner_data(timestamp, mac_address, hostname, signal_str) "
                      "VALUES (1700000000, '02:00:00:00:00:99', ?, -40)", ("h" * (LIMIT + 500),))
        big = row_ids(self.db)[-1]
        sim("append", self.db, "--rows", 100, "--seed", 54)
        for case, args, said in [("halved down to it", [], "too large for the peer"),
                                 ("cut by the cap", ["--max-batch-bytes", str(LIMIT - 1000)], "it goes alone")]:
            with self.subTest(case):
                server = ScriptedHttp(max_body=LIMIT)
                self.addCleanup(server.stop)
                aside = self.path(f"aside-{len(args)}.jsonl")
                name, result = self.drain(server, "--dead-letter-file", aside, *args)
                self.assertIn(said, result.stderr)
                self.assertIn("1 set aside", result.stderr)
                with open(aside) as f:
                    records = [json.loads(line) for line in f]
                self.assertEqual(len(records), 1, records)
                m = KEY.match(records[0]["key"])
                self.assertEqual((int(m[1]), int(m[2]), int(m[3])), (big - 1, big, 1), records[0]["key"])
                self.assertEqual([r["host"] for r in records[0]["batch"]], ["h" * (LIMIT + 500)])
                self.assertIn("413", records[0]["reason"])
                self.assertEqual(self.confirmed(name), row_ids(self.db)[-1])
                # the other rows, every one once, their keys naming them
                batches = self.delivered(server)
                kept = [r for _, rows in first_body_per_key(batches) for r in rows]
                self.assertEqual(kept, db_rows(self.db, "id != ?", (big,)))

    def kill_between_parts(self, db, args):
        """A host killed while the collector holds the answer to the second
        part of its first batch: (its arguments, the collector, its note)."""
        server = ScriptedHttp([("status", 200, {}, ""), ("hang",)], max_body=LIMIT)
        self.addCleanup(server.stop)
        name = self.name("kill")
        common = ["--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={self.segments}",
                  "--http", server.url(), "--delivery-timeout", "600000", "--field", "batch={batch_key}", *args]
        host = self.start(*common)

        def held():
            with server.lock:
                return len(server.delivered) == 1 and len(server.bodies) == 1 + server.too_large + 1
        wait_until(held, what="the second part's answer held")
        note = os.path.join(CACHE_DIR, f".wifiscan_{name}.cut")
        self.assertTrue(os.path.exists(note), "the parts delivered are kept")
        host.kill()
        return common, server, note

    def test_a_kill_between_parts_sends_what_was_not_delivered_with_its_key(self):
        """The collector holds the answer to the second part, and the host
        is killed: the next one sends that part again with its key, and no
        part that was delivered; also when the batch grew meanwhile (a
        first batch short of wifi_segments, rows added before the restart)."""
        cap = ["--max-batch-bytes", str(LIMIT - 1000)]
        for case, args, grow in [("cut by the cap", cap, False), ("halved", [], False),
                                 ("cut by the cap, the batch grown", cap, True)]:
            with self.subTest(case):
                db = self.db
                if grow:
                    db = self.path("short.db")
                    sim("create", db, "--rows", 300, "--seed", 55)
                common, server, note = self.kill_between_parts(db, args)
                if grow:
                    sim("append", db, "--rows", 200, "--seed", 56)
                with server.lock:
                    held_key = server.requests[-1][1]["Idempotency-Key"]
                    held_body = server.bodies[-1]
                    before = len(server.bodies)
                    delivered_keys = [h["Idempotency-Key"] for h in server.delivered_headers]
                result = self.host("--drain", *common)
                self.assertIn("goes on after 1 part of its", result.stderr)
                with server.lock:
                    after_keys = [h["Idempotency-Key"] for _, h in server.requests[before:]]
                    first_body = server.bodies[before]
                self.assertEqual(after_keys[0], held_key, "the undelivered part first, with its key")
                self.assertEqual(first_body, held_body, "and its body")
                self.assertEqual([k for k in after_keys if k in delivered_keys], [], "no delivered part again")
                self.assertEqual(self.confirmed(name_of(common)), row_ids(db)[-1])
                self.check_keys_name_their_rows(self.delivered(server), db)
                self.assertFalse(os.path.exists(note))

    def test_start_over_forgets_the_parts_delivered(self):
        """After start-over every row goes again, the parts delivered before
        the kill too."""
        common, server, note = self.kill_between_parts(self.db, ["--max-batch-bytes", str(LIMIT - 1000)])
        with server.lock:
            before = len(server.bodies)
            first_key = server.delivered_headers[0]["Idempotency-Key"]
        over = self.host("start-over", name_of(common))
        self.assertIn(f"removed the note {note}", over.stdout)
        self.assertFalse(os.path.exists(note))
        result = self.host("--drain", *common)
        self.assertNotIn("goes on after", result.stderr)
        with server.lock:
            after_keys = [h["Idempotency-Key"] for _, h in server.requests[before:]]
            again = [rows_of(b) for b in server.bodies[before:]]
        self.assertEqual(after_keys[0], first_key, "from the first row, its first part as before")
        self.assertEqual([as_row(r) for rows in again for r in rows], db_rows(self.db))


def name_of(args):
    return args[args.index("--name") + 1]


class BrokerPacketSize(HostTest):
    """A broker whose message size limit is below a batch: it acknowledges
    the batch with 0x95 Packet too large (MQTT 5), and the halves go."""

    def test_the_broker_refuses_a_batch_for_its_size_and_the_halves_go(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 60, "--seed", 57)
        os.mkdir(self.path("broker"))
        broker = Broker(self.path("broker"), extra="message_size_limit 2000\n")
        self.addCleanup(broker.close)
        name = self.name("mqtt")
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=64",
                           "--max-failures", "1", "--mqtt", broker.url(), "--field", "batch={batch_key}",
                           env={**os.environ, "DS_MQTT_PASSWORD": Broker.password})
        self.assertIn("Packet too large (reason code 0x95)): it goes again in halves", result.stderr)
        self.assertIn("0 deliveries failed", result.stderr)
        self.assertEqual(self.confirmed(name), 60)
        rows = wait_until(lambda: (lambda r: r if len(r) >= 60 else None)(broker.rows()), what="every row published")
        self.assertEqual(sorted(as_row(r) for r in rows), sorted(db_rows(db)))
        keys = {r["batch"] for r in rows}
        self.assertGreater(len(keys), 1, "in parts, each with a key of its own")
        self.assertTrue(all(KEY.match(k) for k in keys), keys)


class Nginx:
    """Debian's nginx as a plain process on 127.0.0.3, proxying to a
    collector, with a body limit of its own (client_max_body_size)."""

    address = "127.0.0.3"

    def __init__(self, workdir, upstream_port, max_body="64k"):
        self.dir = workdir
        with socket.socket() as probe:  # a port free on its own address
            probe.bind((self.address, 0))
            self.port = probe.getsockname()[1]
        config = os.path.join(workdir, "nginx.conf")
        temp = " ".join(f"{kind}_temp_path {workdir}/{kind};" for kind in
                        ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(config, "w") as f:
            f.write(("user root;\n" if os.geteuid() == 0 else "") +
                    f"daemon off;\npid {workdir}/nginx.pid;\nerror_log {workdir}/error.log;\n"
                    "events { worker_connections 64; }\n"
                    f"http {{ access_log {workdir}/access.log; {temp}\n"
                    f"  server {{ listen {self.address}:{self.port}; client_max_body_size {max_body};\n"
                    f"    location / {{ proxy_pass http://127.0.0.1:{upstream_port}; proxy_http_version 1.1;\n"
                    "      proxy_set_header Connection \"\"; } } }\n")
        self.proc = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-p", workdir, "-e",
                                      f"{workdir}/error.log", "-c", config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            if self.proc.poll() is not None:
                with open(f"{workdir}/error.log") as log:
                    raise AssertionError(f"nginx ended with status {self.proc.returncode}: {log.read()}")
            try:
                with socket.create_connection((self.address, self.port), timeout=1):
                    return True
            except OSError:
                return False
        wait_until(listening, what="nginx listening")

    def url(self, path="/scan"):
        return f"http://{self.address}:{self.port}{path}"

    def refused(self):
        """The requests nginx answered 413 itself."""
        with open(os.path.join(self.dir, "access.log")) as f:
            return sum(1 for line in f if '" 413 ' in line)

    def close(self):
        end_process(self.proc)


def behind_nginx(test, db, name, *args):
    """One drain of 512-row batches through nginx (64k) to a collector: the
    figures of the run."""
    workdir = test.path(f"nginx-{name}")
    os.mkdir(workdir)
    server = ScriptedHttp()
    test.addCleanup(server.stop)
    proxy = Nginx(workdir, server.port)
    test.addCleanup(proxy.close)
    aside = test.path(f"aside-{name}.jsonl")
    result = test.host("--drain", "--name", test.name(name), "-o", f"wifi_db={db}", "-o", "wifi_segments=512",
                       "--http", proxy.url(), "--dead-letter-file", aside, "--max-failures", "1", *args)
    with server.lock:
        batches = [(h["Idempotency-Key"], [as_row(r) for r in rows_of(b)])
                   for h, b in zip(server.delivered_headers, server.delivered)]
        largest = max(server.wire_bytes)
    kept = [r for _, rows in first_body_per_key(batches) for r in rows]
    expected = db_rows(db)
    missing = len(set(expected) - set(kept))
    return {"parts": len(batches), "413": proxy.refused(), "largest body": largest,
            "set aside": count_lines(aside),
            "rows delivered": len(kept), "lost": missing, "duplicates": len(kept) - len(set(kept)),
            "in order": kept == expected, "summary": result.stderr.strip().splitlines()[-1]}


class BehindNginx(HostTest):
    """nginx with client_max_body_size 64k in front of the collector, 512-row
    batches of about 75 kB: cut under its limit, no 413; without the cap,
    its 413s halve the batches and every row arrives, none set aside."""

    rows = 5000

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", self.rows, "--seed", 61)

    def test_a_cap_under_its_limit_and_the_halving_without_one(self):
        for case, args, refused in [("--max-batch-bytes 60000", ["--max-batch-bytes", "60000"], False),
                                    ("halved on 413", [], True)]:
            with self.subTest(case):
                figures = behind_nginx(self, self.db, case.split()[0].strip("-"), *args)
                self.assertEqual(figures["413"] > 0, refused, figures)
                self.assertLessEqual(figures["largest body"], 60000 if not refused else 64 * 1024, figures)
                self.assertEqual(figures["set aside"], 0, figures)
                self.assertEqual((figures["lost"], figures["duplicates"]), (0, 0), figures)
                self.assertTrue(figures["in order"], figures)
                self.assertEqual(figures["rows delivered"], self.rows, figures)


if __name__ == "__main__":
    # the figures of one run behind nginx: python3 test_batch_bytes.py
    import unittest

    class Figures(BehindNginx):
        def runTest(self):
            for case, args in [("--max-batch-bytes 60000", ["--max-batch-bytes", "60000"]), ("without", [])]:
                print(case, behind_nginx(self, self.db, case.split()[0].strip("-"), *args))

    unittest.TextTestRunner(verbosity=0).run(Figures())
