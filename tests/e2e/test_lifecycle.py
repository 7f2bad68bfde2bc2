"""What the host owes a plug-in through the record's callbacks, seen with a
plug-in that tells every call: a deinit after every init, a failed one too."""

import json
import os
import signal

from harness import HostTest
from scenario import BUILD

PROBE = os.path.join(BUILD, "ds_probe_plugin.so")


class PluginLifecycle(HostTest):
    def calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def setUp(self):
        super().setUp()
        self.log = self.path("calls.log")
        self.env = dict(os.environ, DS_PROBE_LOG=self.log)

    def test_a_failed_init_is_deinitialized_at_the_end_and_at_a_reload(self):
        failing = self.name("fail")
        result = self.host("--plugin", PROBE, "--drain", "--name", failing, "--output-file", self.path("out"),
                           check=False, env=self.env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"instance '{failing}' could not start", result.stderr)
        self.assertEqual(self.calls(), [f"init {failing}", f"deinit {failing}"])

        os.unlink(self.log)
        kept, removed = self.name("ok"), self.name("fail")
        config = self.path("config.json")

        def write_config(names):
            with open(config + ".new", "w") as f:
                json.dump({"host": {"interval": 20, "plugin": PROBE},
                           "instances": [{"name": n, "output_file": self.path(n)} for n in names]}, f)
            os.rename(config + ".new", config)
        write_config([kept, removed])
        host = self.start("--config", config, env=self.env)
        host.wait_for_stderr(f"instance '{removed}' failed to start")
        write_config([kept])
        os.kill(host.pid, signal.SIGHUP)
        host.wait_for_stderr(f"1 removed ({removed})")
        self.assertEqual(host.stop()[0], 0, host.stderr())
        calls = self.calls()
        for name in (kept, removed):
            self.assertEqual(calls.count(f"init {name}"), 1, calls)
            self.assertEqual(calls.count(f"deinit {name}"), 1, calls)
        self.assertLess(calls.index(f"deinit {removed}"), calls.index(f"deinit {kept}"),
                        "the removed instance is deinitialized at the reload, not at the end")
