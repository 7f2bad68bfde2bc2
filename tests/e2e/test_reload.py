"""End-to-end reloads: SIGHUP under a live writer."""

import json
import os
import signal
import subprocess
import unittest

from harness import HostTest, TIMEOUT, output_rows, sim
from scenario import RUNNER, SIM, db_rows


class Reload(HostTest):
    def write_config(self, path, instances):
        with open(path + ".new", "w") as f:
            json.dump({"host": {"interval": 20}, "instances": instances}, f)
        os.rename(path + ".new", path)

    def test_only_what_changed_restarts_and_no_row_is_lost_or_repeated(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 100, "--seed", 6)
        a, b, c = self.name("a"), self.name("b"), self.name("c")
        outs = {n: self.path(n + ".jsonl") for n in (a, b, c)}

        def instance(name, segments=16):
            return {"name": name, "output_file": outs[name], "options": {"wifi_db": db, "wifi_segments": segments}}
        config = self.path("reload.json")
        self.write_config(config, [instance(a), instance(b)])
        writer = subprocess.Popen([*RUNNER, SIM, "live", db, "--rate", "300", "--rows", "900"],
                                  stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: writer.poll() is None and writer.kill())
        host = self.start("--config", config)
        self.wait_for_rows(outs[a], 1, host)
        self.wait_for_rows(outs[b], 1, host)
        reloads = [  # (what the file says, what the host says)
            ([instance(a), instance(b)], "0 added, 0 removed, 0 changed, 2 unchanged"),
            ([instance(a), instance(b, segments=7)], f"0 added, 0 removed, 1 changed ({b}), 1 unchanged"),
            (None, "refused, everything runs as before"),
            ([instance(b, segments=7), instance(c)], f"1 added ({c}), 1 removed ({a}), 0 changed, 1 unchanged"),
        ]
        for instances, said in reloads:
            if instances is None:
                with open(config, "w") as f:
                    f.write('{"instances": [')
            else:
                self.write_config(config, instances)
            os.kill(host.pid, signal.SIGHUP)
            host.wait_for_stderr(said)
        self.assertEqual(writer.wait(timeout=TIMEOUT), 0)
        every = db_rows(db)
        for name in (b, c):
            self.wait_for_rows(outs[name], len(every), host)
        os.kill(host.pid, signal.SIGTERM)
        self.assertEqual(host.proc.wait(timeout=TIMEOUT), 0, host.stderr())
        for name in (b, c):  # each row once: nothing delivered twice across the restarts
            self.assertEqual(output_rows(outs[name]), every, name)
        delivered_to_a = output_rows(outs[a])
        self.assertEqual(delivered_to_a, every[:len(delivered_to_a)], "a: each row once, until it was removed")
        self.assertEqual(host.stderr().count("refused"), 1, host.stderr())
        # the summary counts the removed instance's rows too
        self.assertIn(f" {len(delivered_to_a) + 2 * len(every)} rows delivered", host.stderr())

    def test_without_a_configuration_file_nothing_is_reloaded(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 10)
        out = self.path("out.jsonl")
        host = self.start("--name", self.name("plain"), "-o", f"wifi_db={db}", "--output-file", out,
                          "--interval", "20")
        self.wait_for_rows(out, 10, host)
        os.kill(host.pid, signal.SIGHUP)
        host.wait_for_stderr("SIGHUP: nothing to reload, the instances come from the command line (no --config)")
        sim("append", db, "--rows", 5)
        self.wait_for_rows(out, 15, host)


if __name__ == "__main__":
    unittest.main()
