"""End-to-end --http against a collector that answers from a script."""

import email.utils
import json
import os
import re
import ssl
import time
import unittest

from collectors import ScriptedHttp, free_port
from harness import HostTest, TIMEOUT, certificate_authority, encrypted_key, issue_certificate, sim, wait_until
from scenario import CACHE_DIR, as_row, db_rows


class HttpCollector(HostTest):
    """--http against a server that answers from a script."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 600, "--seed", 31)

    def drain(self, server, *extra, check=True, name=None):
        name = name or self.name("http")
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=100",
                           "--interval", "10", "--max-backoff", "50", "--http", server.url(), *extra,
                           check=check)
        return name, result

    def expected_rows(self):
        """The database's rows as the collector gets them."""
        return [as_row(dict(timestamp=t, mac=m, host=h, signal=sg)) for t, m, h, sg in db_rows(self.db)]

    def assert_one_key_per_batch(self, server, batches):
        """One key per batch, the same for each attempt at it."""
        keys = [h.get("Idempotency-Key") for _, h in server.requests]
        self.assertEqual(len(set(keys)), batches, keys)
        for key in set(keys):
            attempts = {body for body, k in zip(server.bodies, keys) if k == key}
            self.assertEqual(len(attempts), 1, "a key names one batch")

    def test_scripted_answers(self):
        ok = ("status", 200, {}, "")
        cases = [
            ("all 200", [], 0, None),
            ("a run of 500s", [ok, ("status", 500, {}, "busy")] * 1 + [("status", 503, {}, "")] * 3, 4, "answered HTTP 500 Internal Server Error: busy"),
            ("429 with Retry-After", [("status", 429, {"Retry-After": "1"}, "slow down")], 1, "answered HTTP 429 Too Many Requests: slow down"),
            ("a hang past the time-out", [("hang",)], 1, "timed out"),
            ("a closed connection", [("close",)], 1, "Empty reply"),
            # the status line decides: a 200 is a delivery whether its body ends or not
            ("a 200 whose body stalls", [("stalled body", 200)], 0, None),
            ("a 400", [("status", 400, {}, "bad batch\nsecond line")], 1,
             "refused by the collector (HTTP 400 Bad Request: bad batch); the batch is kept and retried every --max-backoff\n"),
        ]
        expected = self.expected_rows()
        for case, script, failures, message in cases:
            with self.subTest(case):
                server = ScriptedHttp(script)
                try:
                    started = time.monotonic()
                    # Retry-After is followed up to --max-backoff
                    name, result = self.drain(server, "--delivery-timeout", "1000", "--max-failures", "10",
                                              "--http-header", "X-Router: r1", "--max-backoff", "3000")
                    elapsed = time.monotonic() - started
                finally:
                    server.stop()
                rows = [as_row(item) for item in server.rows()]
                self.assertEqual(rows, expected, "every row once, in order, in the answered batches")
                self.assertEqual(self.confirmed(name), 600)
                self.assertIn(f"6 batches, 600 rows delivered, {failures} "
                              f"{'delivery' if failures == 1 else 'deliveries'} failed", result.stderr)
                self.assertEqual(len(server.bodies), 6 + failures)
                if message:
                    # once per run of failures, and once more when its cause changes (500, then 503)
                    self.assertEqual(result.stderr.count("delivery to"), 2 if case == "a run of 500s" else 1,
                                     result.stderr)
                    self.assertIn(message, result.stderr)
                if case == "429 with Retry-After":
                    self.assertGreater(elapsed, 1.0, "Retry-After honoured")
                if case == "a 400":
                    self.assertGreater(elapsed, 3.0, "a refused batch is asked again after --max-backoff")
                self.assert_one_key_per_batch(server, 6)
                headers = server.requests[-1][1]
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertRegex(headers["User-Agent"], r"^ds-host/\d+\.\d+\.\d+$")
                self.assertEqual(headers["X-Router"], "r1")
                if case == "all 200":
                    self.assertEqual(len({port for port, _ in server.requests}), 1, "one connection kept alive")

    def test_a_failure_through_a_proxy_names_it(self):
        """However the proxy variable is written, its password is shown
        nowhere: not in the log, status or the lock file, which only the
        host's user reads."""
        closed = free_port()  # nothing listens there
        for proxy, shown in ((f"http://proxyuser:proxypass@127.0.0.1:{closed}", f"http://127.0.0.1:{closed}"),
                             (f"proxyuser:proxypass@127.0.0.1:{closed}", f"127.0.0.1:{closed}")):
            with self.subTest(proxy=shown):
                env = dict(os.environ, http_proxy=proxy, no_proxy="")
                name = self.name("proxy")
                host = self.start("--name", name, "-o", f"wifi_db={self.db}", "--interval", "20",
                                  "--http", "http://collector.invalid/scan", env=env)
                host.wait_for_stderr(f"(through the proxy {shown})")
                status = self.host("status", "--name", name, "-o", f"wifi_db={self.db}", check=False)
                lock = os.path.join(CACHE_DIR, f".wifiscan_{name}.lock")
                wait_until(lambda: "proxy" in open(lock).read(), what="the failure noted in the lock file")
                with open(lock) as f:
                    noted = f.read()
                self.assertEqual(os.stat(lock).st_mode & 0o777, 0o600)
                err = host.stop()[1]
                for text in (err, status.stdout, noted):
                    self.assertNotIn("proxypass", text)
                self.assertIn(f"through the proxy {shown}", status.stdout)

    def test_compressed_bodies(self):
        expected = self.expected_rows()
        sizes = {}
        for how in ("none", "gzip", "zstd"):
            with self.subTest(how):
                server = ScriptedHttp()
                try:
                    self.drain(server, "--http-compress", how)
                finally:
                    server.stop()
                self.assertEqual([as_row(item) for item in server.rows()], expected)
                self.assert_one_key_per_batch(server, 6)
                headers = server.requests[-1][1]
                self.assertEqual(headers.get("Content-Encoding"), None if how == "none" else how)
                sizes[how] = sum(server.wire_bytes)
        self.assertEqual(sizes["none"], sum(len(b.encode()) for b in server.bodies))
        for how in ("gzip", "zstd"):
            self.assertLess(sizes[how], sizes["none"] / 3, f"{how}: {sizes}")
        refused = self.host("--drain", "--http-compress", "brotli", "--http", server.url(), check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--http-compress expects none, gzip or zstd, got 'brotli'", refused.stderr)

    def test_query_token_is_never_shown(self):
        server = ScriptedHttp([("status", 500, {}, "")] * 2)
        self.addCleanup(server.stop)
        name = self.name("token")
        metrics = self.path("m.prom")
        config = self.write("token.json", json.dumps({"instances": [{
            "name": name, "http": server.url("/scan?token=SECRET-T0KEN&site=lab"),
            "options": {"wifi_db": self.db, "wifi_segments": 100}}]}))
        check = self.host("--check", "--config", config)
        host = self.start("--config", config, "--interval", "20", "--max-backoff", "50", "--progress", "always",
                          "--metrics-file", metrics, "--metrics-interval", "1")
        with open(f"/proc/{host.pid}/cmdline", "rb") as f:
            cmdline = f.read().decode(errors="replace")
        wait_until(lambda: len(server.rows()) == 600, what="every row at the collector")
        wait_until(lambda: os.path.exists(metrics) and "600" in open(metrics).read(), what="the metrics written")
        status = self.host("status", "--config", config)
        _, err = host.stop()
        shown = {"--check": check.stdout + check.stderr, "cmdline": cmdline, "log and progress": err,
                 "metrics": open(metrics).read(), "status": status.stdout}
        for where, text in shown.items():
            self.assertNotIn("SECRET-T0KEN", text, where)
        self.assertIn("/scan?token=\u2026&site=\u2026", err)
        self.assertIn("/scan?token=\u2026&site=\u2026", check.stdout)

    def test_a_refusing_collector_shows_in_status_and_metrics(self):
        server = ScriptedHttp([("status", 400, {}, "schema mismatch")] * 100000)
        self.addCleanup(server.stop)
        name = self.name("refusing")
        metrics = self.path("m.prom")
        args = ["--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=100"]
        host = self.start(*args, "--interval", "20", "--max-backoff", "50", "--http", server.url(),
                          "--metrics-file", metrics, "--metrics-interval", "1")
        gauge = re.compile(r'^ds_host_last_failure_timestamp_seconds\{ds_instance="[^"]+",plugin="wifiscan"\} (\S+)$', re.M)

        def failing_since():
            found = gauge.search(open(metrics).read()) if os.path.exists(metrics) else None
            return float(found.group(1)) if found else None
        wait_until(lambda: (failing_since() or 0) > 0, what="the failure in the metrics")
        self.assertAlmostEqual(failing_since(), time.time(), delta=TIMEOUT)
        status = self.host("status", *args).stdout
        self.assertRegex(status, r"failing since +\d+ s ago: http://127\.0\.0\.1:\d+/scan: refused by the "
                                 r"collector \(HTTP 400 Bad Request: schema mismatch\); the batch is kept")
        record = json.loads(self.host("status", *args, "--json").stdout)
        self.assertGreater(record["failing_since"], 0)
        self.assertIn("HTTP 400", record["last_failure"])
        with server.lock:
            server.script.clear()  # the collector takes them again
        wait_until(lambda: len(server.rows()) == 600, what="every row once the collector takes them")
        wait_until(lambda: failing_since() == 0, what="the metrics after the recovery")
        self.assertNotIn("failing since", self.host("status", *args).stdout)
        self.assertEqual(host.stderr().count("refused by the collector"), 1, "once per run of failures")

    def test_client_certificate(self):
        tls = self.path("tls")
        os.mkdir(tls)
        ca, client = certificate_authority(tls), None
        client = issue_certificate(tls, ca, "router1")
        server = ScriptedHttp(tls_dir=tls, client_ca=ca[0])
        self.addCleanup(server.stop)
        _, without = self.drain(server, "--http-ca", server.cert, "--max-failures", "1", check=False)
        self.assertEqual(without.returncode, 1, without.stderr)
        self.assertEqual(server.rows(), [])
        # a certificate without a key of its own, and a key without its certificate, are refused
        for flags, said in ((["--http-cert", client[0]],
                             f"--http-cert without --http-key, and '{client[0]}' holds no private key"),
                            (["--http-key", client[1]], "--http-key without --http-cert: a key is of a client certificate")):
            for check in ([], ["--check"]):
                _, half = self.drain(server, "--http-ca", server.cert, *flags, *check, check=False)
                self.assertEqual(half.returncode, 2, half.stderr)
                self.assertIn(said, half.stderr)
        self.assertEqual(server.rows(), [])
        self.drain(server, "--http-ca", server.cert, "--http-cert", client[0], "--http-key", client[1])
        self.assertEqual(len(server.rows()), 600)
        # a certificate whose file holds its key needs no --http-key
        both = os.path.join(tls, "both.pem")
        with open(both, "w") as f, open(client[0]) as cert, open(client[1]) as key:
            f.write(cert.read() + key.read())
        _, whole = self.drain(server, "--http-ca", server.cert, "--http-cert", both, "--check")
        self.assertEqual(whole.returncode, 0, whole.stderr)

    def test_encrypted_key_and_lowest_tls_version(self):
        tls = self.path("tls")
        os.mkdir(tls)
        ca = certificate_authority(tls)
        client = issue_certificate(tls, ca, "router1")
        passphrase = "Pa55-phrase"
        encrypted = encrypted_key(client[1], passphrase)
        right, wrong = self.write("right", passphrase + "\n"), self.write("wrong", "not-it\n")
        server = ScriptedHttp(tls_dir=tls, client_ca=ca[0], tls_max_version=ssl.TLSVersion.TLSv1_2)
        self.addCleanup(server.stop)
        key = ["--http-ca", server.cert, "--http-cert", client[0], "--http-key", encrypted, "--max-failures", "1"]
        cases = [  # (passphrase file, lowest version, delivered, what a failure says)
            (wrong, "1.2", False, "unable to set private key file"),
            (right, "1.3", False, "alert protocol version"),
            (right, "1.2", True, None),
        ]
        for passphrase_file, version, delivered, said in cases:
            with self.subTest(passphrase_file=os.path.basename(passphrase_file), version=version):
                flags = key + ["--http-key-passphrase-file", passphrase_file, "--tls-min-version", version]
                _, check = self.drain(server, *flags, "--check", check=False)
                self.assertEqual(check.returncode, 0, check.stderr)
                self.assertIn("http_key_passphrase_file", check.stdout)
                _, result = self.drain(server, *flags, check=False)
                self.assertEqual(result.returncode, 0 if delivered else 1, result.stderr)
                self.assertEqual(len(server.rows()), 600 if delivered else 0)
                if said:
                    self.assertIn(said, result.stderr)
                for text in (check.stdout, check.stderr, result.stderr):
                    self.assertNotIn(passphrase, text)
        # a passphrase needs the key of a client certificate; a file without one is refused
        for flags, refused in ((["--http-key-passphrase-file", right],
                                "--http-key-passphrase-file without --http-cert: a passphrase opens the key of a "
                                "client certificate"),
                               (key + ["--http-key-passphrase-file", self.write("empty", "\n")],
                                "has no passphrase in its first line"),
                               (["--tls-min-version", "1.1"], "--tls-min-version expects 1.2 or 1.3, got '1.1'")):
            _, result = self.drain(server, *flags, check=False)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(refused, result.stderr)

    def test_nothing_is_committed_while_the_collector_refuses(self):
        server = ScriptedHttp([("status", 500, {}, "")] * 3)
        try:
            name, result = self.drain(server, "--max-failures", "3", check=False)
        finally:
            server.stop()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.confirmed(name), 0)
        self.assertIn("stopped after 3 failed deliveries in a row", result.stderr)

    def test_a_run_of_failures_is_logged_again_when_its_cause_changes(self):
        server = ScriptedHttp([("status", 503, {}, "")] * 3 + [("status", 502, {}, "")] * 3)
        try:
            name, result = self.drain(server, "--max-backoff", "20", "--max-failures", "10")
        finally:
            server.stop()
        failed = [line for line in result.stderr.splitlines() if f"delivery to {server.url()} failed" in line]
        self.assertEqual(len(failed), 2, result.stderr)  # once for each cause, not at every retry
        self.assertRegex(failed[0], r"failed: [^\n]*503[^\n]*; retrying$")
        self.assertRegex(failed[1], r"failed again \(4 failed deliveries in a row\), now: [^\n]*502[^\n]*; retrying$")
        self.assertIn("delivered again after 6 failed deliveries", result.stderr)

    def test_credentials_are_never_printed(self):
        server = ScriptedHttp([("status", 500, {}, "")] * 2)
        headers = self.write("headers", "Authorization: Bearer tok3n\r\n\nX-Router: r7\n")
        try:
            name = self.name("secret")
            result = self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "--interval", "10",
                               "--max-failures", "2", "--http", server.url(), "--http-header-file", headers,
                               "--http-header", "X-Other: tok3n-too", check=False)
            check = self.host("--check", "--name", name, "-o", f"wifi_db={self.db}", "--http", server.url(),
                              "--http-header-file", headers)
        finally:
            server.stop()
        for text in (result.stderr, check.stdout, check.stderr):
            self.assertNotIn("tok3n", text)
        self.assertIn(f"http://127.0.0.1:{server.port}/scan", check.stdout)
        self.assertEqual(server.requests[0][1]["Authorization"], "Bearer tok3n", "the CR LF stripped")
        self.assertEqual(server.requests[0][1]["X-Router"], "r7")
        self.assertEqual(server.requests[0][1]["X-Other"], "tok3n-too")

    def test_secrets_refused_where_process_lists_show_them(self):
        # a password in the URL, however it is written, is refused and never echoed
        for user_info in ("user:hun%40ter%3A2%2F!@", "user:hunter2@", ":hunter2@",
                          # unencoded, a password that a URL parser takes for a path, query or fragment
                          "user:hun/ter2@", "user:hun?ter2@", "user:hun#ter2@", "user:hu@n/ter2@"):
            with self.subTest(user_info):
                result = self.host("--check", "-o", f"wifi_db={self.db}", "--http",
                                   f"http://{user_info}127.0.0.1:1/scan", check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("a password in the URL would show in process lists", result.stderr)
                for secret in ("hun%40ter", "hun@ter", "ter%3A2", "ter:2", "hunter2", "ter2"):
                    self.assertNotIn(secret, result.stderr)
        bad = self.write("bad-headers", "Authorization Bearer s3cr3t\n")
        cases = [(bad, "line 1 is not 'Name: value'"), (self.path("absent"), "cannot read"),
                 (self.dir.name, "not a regular file")]
        for path, message in cases:
            with self.subTest(path):
                result = self.host("--check", "-o", f"wifi_db={self.db}", "--http", "http://127.0.0.1:1/scan",
                                   "--http-header-file", path, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("s3cr3t", result.stderr)
        # a header that carries credentials, given on the command line: refused, a run and --check alike
        for check in ([], ["--check"]):
            with self.subTest(check=check):
                result = self.host(*check, "--drain", "-o", f"wifi_db={self.db}", "--http", "http://127.0.0.1:1/scan",
                                   "--http-header", "Authorization: Bearer s3cr3t", check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("--http-header 'Authorization: ...' would show its credentials in process lists: "
                              "give it in --http-header-file", result.stderr)
                self.assertNotIn("s3cr3t", result.stderr + result.stdout)

    def test_retry_after_beyond_32_bits_and_as_a_date(self):
        def in_four_seconds():
            return email.utils.formatdate(time.time() + 4, usegmt=True)
        for case, value in (("seconds beyond 32-bit milliseconds", lambda: "4294968"),
                            ("an HTTP-date", in_four_seconds)):
            with self.subTest(case):
                server = ScriptedHttp([("status", 429, {"Retry-After": value()}, "")])
                try:
                    started = time.monotonic()
                    self.drain(server, "--max-backoff", "2000", "--max-failures", "3")
                    elapsed = time.monotonic() - started
                finally:
                    server.stop()
                # followed, up to --max-backoff (2 s); the back-off alone would pause 10 ms
                self.assertGreater(elapsed, 1.5)
                self.assertEqual(len(server.rows()), 600)

    def test_https_verifies_the_peer(self):
        server = ScriptedHttp([], tls_dir=self.dir.name)
        try:
            name, refused = self.drain(server, "--max-failures", "1", check=False)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("certificate", refused.stderr)
            self.assertEqual(server.delivered, [])
            name, trusted = self.drain(server, "--http-ca", server.cert, name=name)
        finally:
            server.stop()
        self.assertEqual(len(server.rows()), 600)

    def test_from_a_configuration_file(self):
        server = ScriptedHttp()
        config = self.path("http.json")
        with open(config, "w") as f:
            json.dump({"instances": [{"name": self.name("cfg"), "http": server.url(),
                                      "options": {"wifi_db": self.db, "wifi_segments": 200}}]}, f)
        try:
            self.host("--drain", "--config", config)
        finally:
            server.stop()
        self.assertEqual(len(server.bodies), 3)
        self.assertEqual(len(server.rows()), 600)

    def test_bad_urls_are_refused_before_anything_runs(self):
        for url, message in [("ftp://x/y", "expects an http:// or https:// URL"), ("http://", "not a URL")]:
            with self.subTest(url):
                result = self.host("--drain", "-o", f"wifi_db={self.db}", "--http", url, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
