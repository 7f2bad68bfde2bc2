"""End-to-end --max-rate: a backlog drains at the rate at most, every row
arrives, and status and the progress line say while the rate holds it."""

import json
import os
import signal

from collectors import ScriptedHttp
from harness import HostTest, sim, wait_until
from scenario import as_row, db_rows


class PacedCatchUp(HostTest):
    """A backlog against an HTTP collector that notes when each batch came."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        self.server = ScriptedHttp()
        self.addCleanup(self.server.stop)

    def args(self, name, rate, segments):
        return ["--name", name, "-o", f"wifi_db={self.db}", "-o", f"wifi_segments={segments}",
                "--http", self.server.url(), "--max-rate", str(rate)]

    def status(self, name, *more):
        return self.host("status", "--name", name, "-o", f"wifi_db={self.db}", *more).stdout

    def held_by_rate(self, name):
        return json.loads(self.status(name, "--json"))["held_by_rate"]

    def test_a_backlog_drains_at_the_rate_at_most(self):
        rows, rate, segments = 3000, 1000, 100
        sim("create", self.db, "--rows", rows, "--seed", 48)
        result = self.host("--drain", *self.args(self.name("drain"), rate, segments))
        self.assertIn(f"{rows} rows delivered", result.stderr)
        self.assertEqual([as_row(r) for r in self.server.rows()], db_rows(self.db))
        # Each batch waits for its own rows after the one before went, and
        # one delivery is under way at a time: every batch from the third
        # on went after the first arrived, so the rows after the first
        # batch came within the span of the arrivals at the rate, plus one
        # batch (the second).
        times, bodies = self.server.times, self.server.bodies
        span = times[-1] - times[0]
        after_first = rows - len(json.loads(bodies[0]))
        slack = 0.1
        self.assertLessEqual(after_first, rate * (1 + slack) * span + segments,
                             f"{after_first} rows in {span:.3f} s")

    def test_status_and_the_progress_line_say_while_the_rate_holds(self):
        rows, rate, segments = 600, 100, 50
        sim("create", self.db, "--rows", rows, "--seed", 49)
        name = self.name("held")
        host = self.start(*self.args(name, rate, segments), "--progress", "always",
                          env={**os.environ, "TERM": "xterm"})
        # the first batch goes at once; the rest waits for the rate
        wait_until(lambda: self.held_by_rate(name) == rate, what="status saying the rate holds the instance")
        self.assertIn(f"held by its rate of {rate} rows/s", self.status(name))
        host.wait_for_stderr(", held by its rate")
        wait_until(lambda: len(self.server.rows()) == rows, what="every row at the collector")
        # the backlog drained: nothing waits for the rate any more
        wait_until(lambda: self.held_by_rate(name) is None, what="status no longer saying the rate holds it")
        self.assertNotIn("held by its rate", self.status(name))
        self.assertEqual([as_row(r) for r in self.server.rows()], db_rows(self.db))
        status, err = host.stop()
        self.assertEqual(status, 0, err)

    def test_a_stop_while_the_rate_holds_a_batch_leaves_it_for_the_next_run(self):
        rows, rate, segments = 400, 20, 20
        sim("create", self.db, "--rows", rows, "--seed", 50)
        name = self.name("stop")
        host = self.start(*self.args(name, rate, segments))
        wait_until(lambda: self.held_by_rate(name) == rate, what="status saying the rate holds the instance")
        status, err = host.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)
        delivered = len(self.server.rows())
        self.assertLess(delivered, rows)
        self.assertEqual(self.confirmed(name), delivered)
        result = self.host("--drain", *self.args(name, 0, segments))
        self.assertIn(f"{rows - delivered} rows delivered", result.stderr)
        self.assertEqual([as_row(r) for r in self.server.rows()], db_rows(self.db))

    def test_a_reload_changes_the_rate(self):
        rows, segments = 400, 20
        sim("create", self.db, "--rows", rows, "--seed", 51)
        name = self.name("reload")

        def configure(rate):
            return self.write("ds-host.json", json.dumps({"instances": [{
                "name": name, "http": self.server.url(), "max_rate": rate,
                "options": {"wifi_db": self.db, "wifi_segments": segments}}]}))
        config = configure(20)
        host = self.start("--config", config)

        def held():
            return json.loads(self.host("status", "--config", config, "--json").stdout)["held_by_rate"]
        wait_until(lambda: held() == 20, what="status saying the rate holds the instance")
        configure(0)
        result = self.host("reload", "--config", config)
        self.assertIn("1 changed", result.stdout + result.stderr)
        wait_until(lambda: len(self.server.rows()) >= rows, what="every row once the rate is off")
        self.assertIsNone(held())
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        # the batch the rate held when the reload came went again, once
        self.assertEqual([as_row(r) for r in self.server.rows()], db_rows(self.db))
