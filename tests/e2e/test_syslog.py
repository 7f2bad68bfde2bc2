"""End-to-end --log syslog against a /dev/log of the test's own (in a mount
namespace whose /dev is a fresh tmpfs): no daemon at all, a daemon that does
not read, failures at err, and lines longer than a datagram."""

import json
import os
import re
import subprocess
import sys
import unittest

from harness import TIMEOUT, HostTest, output_rows, sim
from scenario import HOST, RUNNER, db_rows

LISTENER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syslog_listener.py")


class Syslog(HostTest):
    def logged(self, *args, listener=()):
        out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, LISTENER, *listener,
                              *RUNNER, HOST, *args, "--log", "syslog"],
                             capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout
        return json.loads(out)

    def test_no_daemon_is_said_and_the_lines_go_to_standard_error(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 71)
        result = self.logged("--drain", "--name", self.name("nolog"), "-o", f"wifi_db={db}",
                             "--output-file", self.path("out"), listener=["--no-socket"])
        self.assertEqual(result["status"], 0, result)
        err = result["stderr"]
        self.assertEqual(err.count("ds-host: syslog cannot be reached at /dev/log (No such file or directory): "
                                   "logging to standard error until it can\n"), 1, err)
        self.assertIn(" Cache file '", err)
        self.assertIn("ds-host: 5 batches, 5 rows delivered", err)

    def test_a_daemon_that_does_not_read_never_holds_the_host(self):
        """Every line past the daemon's queue is dropped and counted: the
        drain delivers all, and a stop signal ends a following host."""
        db = self.path("scan.db")
        sim("create", db, "--rows", 3000, "--seed", 72)
        out = self.path("out.jsonl")
        common = ["--name", self.name("hung"), "-o", f"wifi_db={db}", "--output-file", out, "--debug"]
        result = self.logged("--drain", *common)
        self.assertEqual(result["status"], 0, result["stderr"])
        self.assertEqual(output_rows(out), db_rows(db))
        said = "ds-host: syslog does not take lines (its daemon does not read them): they are dropped and " \
               "counted until it does\n"
        self.assertEqual(result["stderr"].count(said), 1, result["stderr"])
        self.assertLessEqual(len(result["syslog"]), 3000, "what the queue held, no more")

        sim("append", db, "--rows", 3000, "--seed", 73)
        result = self.logged("--interval", "20", *common, listener=["--terminate-on", "does not take lines"])
        self.assertEqual(result["status"], 0, result["stderr"])

    def test_failures_at_err_and_long_lines_in_parts(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 3, "--seed", 74)
        long_path = "/" + "x" * 3000 + ".db"
        config = self.write("syslog.json", json.dumps({"instances": [
            {"name": self.name("long"), "options": {"wifi_db": long_path}},
            {"name": self.name("ok"), "options": {"wifi_db": db}}]}))
        result = self.logged("--drain", "--config", config)
        self.assertEqual(result["status"], 1, result)
        lines = result["syslog"]
        self.assertTrue(any(re.match(r"<27>.* ds-host\[\d+\]: ds-host: instance '[^']+' could not run: ", line)
                            for line in lines), lines)
        head = next(line for line in lines if "Failed to open database /x" in line)
        count = int(re.search(r" \[part 1/(\d+)\]$", head).group(1))
        self.assertGreater(count, 1)
        first = lines.index(head)  # the parts follow each other
        pieces = [re.sub(r"^<\d+>.*? ds-host\[\d+\]: ", "", line, count=1) for line in lines[first:first + count]]
        self.assertTrue(all(piece.endswith(f" [part {i + 1}/{count}]") for i, piece in enumerate(pieces)), pieces)
        text = "".join(re.sub(r" \[part \d+/\d+\]$", "", piece) for piece in pieces)
        self.assertEqual(text, f"Failed to open database {long_path}")
        for line in lines:
            self.assertLessEqual(len(line.encode()), 2048)


if __name__ == "__main__":
    unittest.main()
