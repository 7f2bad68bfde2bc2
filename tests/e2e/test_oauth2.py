"""End-to-end --http with bearer tokens that change: an OAuth2 token endpoint
of the client-credentials grant scripted beside a collector that checks every
token, and a header file a sidecar rewrites between deliveries."""

import json
import os
import signal
import time
import unittest

from collectors import BearerCollector, TokenEndpoint
from harness import HostTest, certificate_authority, sim, wait_until
from scenario import CACHE_DIR, as_row, db_rows

CLIENT = "router 7/lab"    # a blank and a slash: form-encoded before HTTP Basic
SECRET = "s3cr:t+/=%é"     # a colon and what a form or a URL would misread


class TokenRenewal(HostTest):
    """Tokens asked for, renewed before they expire and once at a 401, and the
    token endpoint's failures taken as the target's."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 600, "--seed", 47)
        self.secret = self.write("secret", SECRET + "\n")

    def pair(self, **endpoint):
        tokens = TokenEndpoint(CLIENT, SECRET, **endpoint)
        self.addCleanup(tokens.stop)
        collector = BearerCollector(tokens.check)
        self.addCleanup(collector.stop)
        return tokens, collector

    def oauth2(self, tokens):
        return ["--http-oauth2-token-url", tokens.url(), "--http-oauth2-client-id", CLIENT,
                "--http-oauth2-secret-file", self.secret]

    def expected_rows(self):
        return [as_row(dict(timestamp=t, mac=m, host=h, signal=s)) for t, m, h, s in db_rows(self.db)]

    def assert_no_secret(self, text, tokens):
        for secret in [SECRET, "s3cr", *tokens.issued]:
            self.assertNotIn(secret, text)

    def test_a_used_up_token_is_renewed_once_and_the_batch_sent_again(self):
        tokens, collector = self.pair(uses=2)  # no expires_in: kept until the collector refuses it
        name = self.name("oauth")
        # the client in the host object, its scope the instance's own
        config = self.write("config.json", json.dumps({
            "host": {"http_oauth2_token_url": tokens.url(), "http_oauth2_client_id": CLIENT,
                     "http_oauth2_secret_file": self.secret, "http_oauth2_scope": "everything",
                     "http_oauth2_audience": "https://collector.lan/"},
            "instances": [{"name": name, "http": collector.url(), "http_oauth2_scope": "scan:write read",
                           "options": {"wifi_db": self.db, "wifi_segments": 50}}]}))
        result = self.host("--drain", "--config", config, "--interval", "10")
        self.assertEqual([as_row(r) for r in collector.rows()], self.expected_rows())
        self.assertEqual(self.confirmed(name), 600)
        self.assertIn("12 batches, 600 rows delivered, 0 deliveries failed", result.stderr)
        # each token twice, refused once, then the next at once: never a token refused twice
        expected = []
        for n in range(1, 7):
            expected += [(f"tok-{n}", "valid")] * 2 + ([(f"tok-{n}", "used up")] if n < 6 else [])
        self.assertEqual([(token, verdict) for token, verdict, _ in collector.requests], expected)
        refused_bodies = [body for _, verdict, body in collector.requests if verdict != "valid"]
        valid_bodies = [body for _, verdict, body in collector.requests if verdict == "valid"]
        for body in refused_bodies:
            self.assertEqual(valid_bodies.count(body), 1, "the refused batch sent again, once")
        self.assertEqual(result.stderr.count("refused the token (HTTP 401): asking"), 5, result.stderr)
        self.assertEqual(len(tokens.requests), 6)
        for headers, form, code in tokens.requests:
            self.assertEqual(code, 200)
            self.assertEqual(form, {"grant_type": "client_credentials", "scope": "scan:write read",
                                    "audience": "https://collector.lan/"})
            self.assertEqual(headers["Accept"], "application/json")
        for headers in collector.headers:
            self.assertEqual(len([h for h in headers if h.lower() == "authorization"]), 1)
        # --check shows the client, never its secret; --check --connect sends a HEAD with a token
        check = self.host("--check", "--connect", "--config", config)
        self.assertIn(f"  http_oauth2_token_url {tokens.url()}\n", check.stdout)
        self.assertIn(f"reached (HTTP 200 to a HEAD request) with a token from {tokens.url()}", check.stderr)
        self.assertEqual(collector.heads, [("tok-7", "valid")])
        self.assert_no_secret(result.stderr + check.stdout + check.stderr, tokens)

    def test_a_token_refused_as_soon_as_issued_is_not_asked_again_and_again(self):
        tokens = TokenEndpoint(CLIENT, SECRET)
        self.addCleanup(tokens.stop)
        collector = BearerCollector(lambda token: "revoked")
        self.addCleanup(collector.stop)
        name = self.name("revoked")
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "--max-failures", "2",
                           "--max-backoff", "50", "--http", collector.url(), *self.oauth2(tokens), check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("answered HTTP 401 Unauthorized: invalid token "
                      f"(a token just issued by {tokens.url()}); check the credentials", result.stderr)
        # the first delivery with a token just issued: no renewal; the second renews once
        self.assertEqual([token for token, _, _ in collector.requests], ["tok-1", "tok-1", "tok-2"])
        self.assertEqual(len(tokens.requests), 2)
        self.assert_no_secret(result.stderr, tokens)

    def test_tokens_are_renewed_before_they_expire(self):
        # the collector takes a token until 3 s past its expires_in: a host
        # that waited for a 401 to renew would meet one
        tokens, collector = self.pair(lifetime=2, grace=3)
        name = self.name("expiring")
        started = time.monotonic()
        host = self.start("--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=50", "--interval", "50",
                          "--http", collector.url(), *self.oauth2(tokens))
        total = 600
        wait_until(lambda: len(collector.rows()) >= total or not host.alive(), what="the first rows")
        # a live scanner, followed batch by batch until three renewals came
        seed = 48
        while len(tokens.issued) < 4:
            self.assertTrue(host.alive(), host.stderr())
            sim("append", self.db, "--rows", 20, "--seed", seed)
            seed += 1
            total += 20
            wait_until(lambda: len(collector.rows()) >= total or not host.alive(),
                       what=lambda: f"{len(collector.rows())} of {total} rows")
        elapsed = time.monotonic() - started
        # what others may read of a running host: its status, its lock file, its command line
        status = self.host("status", "--name", name, "-o", f"wifi_db={self.db}")
        shown = status.stdout + status.stderr
        for file in ("wifiscan_" + name, ".wifiscan_" + name + ".lock"):
            with open(os.path.join(CACHE_DIR, file), "rb") as f:
                shown += f.read().decode(errors="replace")
        with open(f"/proc/{host.pid}/cmdline", "rb") as f:
            shown += f.read().decode(errors="replace")
        self.assert_no_secret(shown, tokens)
        _, stderr = host.stop()
        self.assertEqual([as_row(r) for r in collector.rows()], self.expected_rows())
        self.assertEqual([verdict for _, verdict, _ in collector.requests], ["valid"] * len(collector.requests),
                         "renewed before it expired, never refused")
        # a token lives 2 s and is renewed 1 s before its end: at most one a second
        self.assertLessEqual(len(tokens.issued), elapsed + 1)
        self.assertNotIn("refused the token", stderr)
        self.assert_no_secret(stderr, tokens)

    def test_a_reload_that_changes_the_client_asks_for_a_token_of_its_own(self):
        tokens, collector = self.pair(lifetime=3600)
        name = self.name("reload")
        config = self.path("config.json")

        def write(scope):
            with open(config + ".new", "w") as f:
                json.dump({"instances": [{"name": name, "http": collector.url(), "http_oauth2_token_url": tokens.url(),
                                          "http_oauth2_client_id": CLIENT, "http_oauth2_secret_file": self.secret,
                                          "http_oauth2_scope": scope,
                                          "options": {"wifi_db": self.db, "wifi_segments": 100}}]}, f)
            os.replace(config + ".new", config)
        write("first")
        host = self.start("--config", config, "--interval", "50")
        wait_until(lambda: len(collector.rows()) >= 600 or not host.alive(), what="the first rows")
        self.assertEqual(len(tokens.requests), 1, "one token for every batch")
        write("second")
        os.kill(host.pid, signal.SIGHUP)
        host.wait_for_stderr("0 added, 0 removed, 1 changed")
        sim("append", self.db, "--rows", 50, "--seed", 50)
        wait_until(lambda: len(collector.rows()) >= 650 or not host.alive(), what="the rows after the reload")
        _, stderr = host.stop()
        self.assertEqual([form["scope"] for _, form, _ in tokens.requests], ["first", "second"])
        self.assertEqual({token for token, _, _ in collector.requests[-1:]}, {"tok-2"})
        self.assertEqual([as_row(r) for r in collector.rows()], self.expected_rows())
        self.assert_no_secret(stderr, tokens)

    def test_the_token_endpoint_down_is_the_targets_failure(self):
        for down, cause in (("503", "the token endpoint answered HTTP 503 Service Unavailable: "
                                    "temporarily_unavailable"),
                            ("close", "Empty reply from server")):
            with self.subTest(down):
                tokens, collector = self.pair(lifetime=3600)
                tokens.down = down
                name = self.name("down")
                aside = self.path(f"aside-{down}.jsonl")
                host = self.start("--drain", "--name", name, "-o", f"wifi_db={self.db}", "-o", "wifi_segments=100",
                                  "--max-failures", "1000", "--max-backoff", "100", "--dead-letter-file", aside,
                                  "--http", collector.url(), *self.oauth2(tokens))
                wait_until(lambda: tokens.refused >= 3 or not host.alive(), what="three token requests refused")
                host.wait_for_stderr(f"cannot get a token from {tokens.url()}: {cause}")
                self.assertEqual(collector.requests, [], "no batch without a token")
                tokens.down = False
                status, stderr = host.wait()
                self.assertEqual(status, 0, stderr)
                self.assertEqual([as_row(r) for r in collector.rows()], self.expected_rows())
                self.assertEqual(self.confirmed(name), 600)
                self.assertFalse(os.path.exists(aside), "nothing set aside")
                self.assertNotIn("set aside", stderr)
                self.assertIn("delivered again after", stderr)
                self.assertEqual(len(tokens.issued), 1)
                self.assert_no_secret(stderr, tokens)

    def test_an_https_token_endpoint_is_verified(self):
        tokens = TokenEndpoint(CLIENT, SECRET, address="127.0.0.1", tls_dir=self.dir.name)
        self.addCleanup(tokens.stop)
        collector = BearerCollector(tokens.check)
        self.addCleanup(collector.stop)
        other_ca, _ = certificate_authority(self.dir.name)
        for ca, delivered in ((tokens.cert, True), (other_ca, False)):
            with self.subTest(delivered=delivered):
                name = self.name("tls")
                result = self.host("--drain", "--name", name, "-o", f"wifi_db={self.db}", "--max-failures", "1",
                                   "--http", collector.url(), "--http-ca", ca, *self.oauth2(tokens), check=False)
                self.assertEqual(result.returncode, 0 if delivered else 1, result.stderr)
                if not delivered:
                    self.assertIn(f"cannot get a token from {tokens.url()}: SSL certificate problem", result.stderr)
                self.assert_no_secret(result.stderr, tokens)
        self.assertEqual(len(tokens.requests), 1, "no secret sent to an endpoint not verified")
        self.assertEqual([as_row(r) for r in collector.rows()], self.expected_rows())

    def test_settings_that_cannot_work_are_refused(self):
        empty = self.write("empty-secret", "\n")
        base = ["-o", f"wifi_db={self.db}", "--http", "http://127.0.0.1:1/scan"]
        client = ["--http-oauth2-client-id", "c", "--http-oauth2-secret-file", self.secret]
        cases = [
            (["--http-oauth2-token-url", "http://192.0.2.1/token", *client],
             "--http-oauth2-token-url: the client's secret would go in plain text to http://192.0.2.1/token: "
             "give an https:// URL (plain http:// only to a loopback address)"),
            (["--http-oauth2-token-url", "ftp://127.0.0.1/token", *client],
             "--http-oauth2-token-url: expects an http:// or https:// URL"),
            (["--http-oauth2-token-url", "https://u:s3cr@192.0.2.1/token", *client],
             "--http-oauth2-token-url: a password in the URL would show in process lists"),
            (["--http-oauth2-token-url", "https://192.0.2.1/token", "--http-oauth2-secret-file", self.secret],
             "--http-oauth2-token-url without --http-oauth2-client-id"),
            (["--http-oauth2-token-url", "https://192.0.2.1/token", "--http-oauth2-client-id", "c"],
             "--http-oauth2-token-url without --http-oauth2-secret-file"),
            (["--http-oauth2-token-url", "https://192.0.2.1/token", "--http-oauth2-client-id", "c",
              "--http-oauth2-secret-file", self.path("absent")], "--http-oauth2-secret-file: cannot read"),
            (["--http-oauth2-token-url", "https://192.0.2.1/token", "--http-oauth2-client-id", "c",
              "--http-oauth2-secret-file", empty], f"--http-oauth2-secret-file '{empty}' holds no secret"),
            (["--http-oauth2-scope", "s"], "--http-oauth2-scope without --http-oauth2-token-url"),
            (["--http", "https://127.0.0.1:2/scan", "--http-oauth2-token-url", "https://192.0.2.1/token", *client],
             "the bearer token of --http-oauth2-token-url would go in plain text to http://127.0.0.1:1/scan"),
        ]
        for extra, message in cases:
            with self.subTest(message):
                result = self.host("--drain", *base, *extra, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("s3cr", result.stderr + result.stdout)
        # loopback in plain http, and https anywhere, are taken
        for url in ("http://127.0.0.5:1/token", "http://localhost:1/token", "http://[::1]:1/token",
                    "https://192.0.2.1/token"):
            with self.subTest(url):
                result = self.host("--check", *base, "--http-oauth2-token-url", url, *client)
                self.assertIn("http_oauth2_client_id c\n", result.stdout.replace("  ", " ").replace("  ", " "))


class RotatedHeaderFile(HostTest):
    """--http-header-file read again before the delivery after it changed."""

    def test_every_request_carries_the_token_of_its_moment(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 600, "--seed", 49)
        headers = self.path("headers")
        state = {"token": "hf-1", "n": 1, "phase": "good", "faults": []}

        def rotate(text):
            with open(headers + ".new", "w") as f:
                f.write(text)
            os.replace(headers + ".new", headers)  # as a sidecar does: the new file renamed over

        def next_token():
            state["n"] += 1
            state["token"] = f"hf-{state['n']}"
            rotate(f"Authorization: Bearer {state['token']}\nX-Router: {{instance}}\n")

        rotate("Authorization: Bearer hf-1\nX-Router: {instance}\n")
        collector = BearerCollector(lambda token: "valid" if token == state["token"] else "stale")
        self.addCleanup(collector.stop)
        valid = []

        def on_request(verdict, body):
            if state["phase"] != "good":
                state["faults"].append((state["phase"], verdict))
            if verdict != "valid":
                return
            valid.append(body)
            if len(valid) == 3:
                state["phase"] = "bad"
                rotate("Authorization Bearer hf-bad\n")
            elif len(valid) == 6:
                state["phase"] = "gone"
                os.remove(headers)
            elif len(valid) == 8:
                # written in place, growing: a new size
                state["n"] += 1
                state["token"] = f"hf-{state['n']}-in-place"
                with open(headers, "w") as f:
                    f.write(f"Authorization: Bearer {state['token']}\nX-Router: {{instance}}\n")
            else:
                next_token()

        collector.on_request = on_request
        name = self.name("headers")
        host = self.start("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=50",
                          "--interval", "10", "--max-backoff", "100", "--max-failures", "1000",
                          "--http", collector.url(), "--http-header-file", headers)
        host.wait_for_stderr(f"--http-header-file '{headers}': line 1 is not 'Name: value'")
        state["phase"] = "good"
        next_token()
        host.wait_for_stderr(f"--http-header-file: cannot read '{headers}': No such file or directory")
        state["phase"] = "good"
        next_token()
        status, stderr = host.wait()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(state["faults"], [], "no request while the file was bad or gone")
        self.assertEqual([verdict for _, verdict, _ in collector.requests], ["valid"] * 12)
        self.assertEqual([as_row(r) for body in valid for r in json.loads(body)],
                         [as_row(dict(timestamp=t, mac=m, host=h, signal=s)) for t, m, h, s in db_rows(db)])
        self.assertEqual({h["X-Router"] for h in collector.headers}, {name}, "the placeholder filled")
        self.assertIn("in-place", collector.requests[8][0])
        for secret in ("hf-", "Bearer"):
            self.assertNotIn(secret, stderr)


if __name__ == "__main__":
    unittest.main()
