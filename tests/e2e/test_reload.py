"""End-to-end reloads: SIGHUP under a live writer."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import unittest

from harness import HostTest, TIMEOUT, output_rows, sim
from scenario import CACHE_DIR, RUNNER, SIM, db_rows, wait_until

# Runs a command in a terminal session of its own, as a login does: a new
# session whose controlling terminal is the pty named, on standard input.
# leader: the command leads the session (execs); nohup: the same with
# SIGHUP ignored; shell: a child of a leader that outlives the hang-up, as
# an interactive shell does, to pass it on.
IN_TERMINAL = r"""
import os, signal, sys
mode, terminal, command = sys.argv[1], sys.argv[2], sys.argv[3:]
os.setsid()
fd = os.open(terminal, os.O_RDWR)  # the session's first terminal: its controlling one
os.dup2(fd, 0)
os.close(fd)
if mode == "nohup":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
if mode != "shell":
    os.execvp(command[0], command)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    os.execvp(command[0], command)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status) % 256)
"""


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


class ReloadThatCannotBeApplied(HostTest):
    """A reload makes every new instance before it stops the one it
    replaces: what cannot be made leaves the old one running, the output
    file's lock stays with whoever writes the file, and a host left with
    fewer instances than its file names does not exit 0."""

    def write_config(self, path, instances):
        with open(path + ".new", "w") as f:
            json.dump({"host": {"interval": 20}, "instances": instances}, f)
        os.rename(path + ".new", path)

    def held(self, path):
        """The output file at path, locked as another writer holds it, until the test ends."""
        f = open(path, "a")
        fcntl.flock(f, fcntl.LOCK_EX)
        self.addCleanup(f.close)
        return path

    def test_a_successor_that_cannot_be_made_leaves_the_instance_running(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 50, "--seed", 61)
        a = self.name("a")
        out, taken = self.path("a.jsonl"), self.held(self.path("taken.jsonl"))

        def instance(output):
            return {"name": a, "output_file": output, "options": {"wifi_db": db, "wifi_segments": 16}}
        config = self.path("reload.json")
        self.write_config(config, [instance(out)])
        writer = subprocess.Popen([*RUNNER, SIM, "live", db, "--rate", "300", "--rows", "600"],
                                  stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: writer.poll() is None and writer.kill())
        host = self.start("--config", config)
        self.wait_for_rows(out, 1, host)
        self.write_config(config, [instance(taken)])
        os.kill(host.pid, signal.SIGHUP)
        err = host.wait_for_stderr(f"0 added, 0 removed, 0 changed, 0 unchanged, 1 kept as they ran ({a})")
        self.assertIn(f"ds-host: reload: instance '{a}': the output file {taken} is appended to by another "
                      f"process; one writer per file; it runs on as before", err)
        self.assertEqual(writer.wait(timeout=TIMEOUT), 0)
        every = db_rows(db)
        self.wait_for_rows(out, len(every), host)
        code, err = host.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual(output_rows(out), every, "every row once, on the old settings")
        self.assertEqual(os.path.getsize(taken), 0)
        self.assertIn(f" {len(every)} rows delivered", err)

    def test_the_output_files_lock_stays_held_across_reloads(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 40, "--seed", 62)
        a, b = self.name("a"), self.name("b")
        out = self.path("shared.jsonl")

        def instance(name, segments=16):
            return {"name": name, "output_file": out, "options": {"wifi_db": db, "wifi_segments": segments}}
        config = self.path("reload.json")
        self.write_config(config, [instance(a), instance(b)])
        host = self.start("--config", config)
        self.wait_for_rows(out, 80, host)

        def second_host_refused():
            second = self.host("--drain", "--name", self.name("second"), "-o", f"wifi_db={db}",
                               "--output-file", out, check=False)
            self.assertEqual(second.returncode, 2, second.stderr)
            self.assertIn("is appended to by another process; one writer per file", second.stderr)
        for instances, said in (([instance(a, 7), instance(b)], f"0 added, 0 removed, 1 changed ({a}), 1 unchanged"),
                                ([instance(b)], f"0 added, 1 removed ({a}), 0 changed, 1 unchanged")):
            self.write_config(config, instances)
            os.kill(host.pid, signal.SIGHUP)
            host.wait_for_stderr(said)
            second_host_refused()
        self.assertEqual(host.stop()[0], 0, host.stderr())

    def test_a_host_left_without_its_instances_exits_1(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 10, "--seed", 63)
        a, c = self.name("a"), self.name("c")
        taken = self.held(self.path("taken.jsonl"))
        config = self.path("reload.json")
        self.write_config(config, [{"name": a, "output_file": self.path("a.jsonl"), "options": {"wifi_db": db}}])
        host = self.start("--config", config)
        self.wait_for_rows(self.path("a.jsonl"), 10, host)
        self.write_config(config, [{"name": c, "output_file": taken, "options": {"wifi_db": db}}])
        os.kill(host.pid, signal.SIGHUP)
        code, err = host.wait()
        self.assertEqual(code, 1, err)
        self.assertIn(f"0 added, 1 removed ({a}), 0 changed, 0 unchanged, 1 not added ({c})", err)
        self.assertIn(f"ds-host: instance '{c}' could not be added at a reload: instance '{c}': the output file "
                      f"{taken} is appended to by another process; one writer per file", err)


class NoInstanceYet(HostTest):
    """The packaged configuration names no instance: the host reads nothing,
    says so, and waits for a reload that gives it one (the file example)."""

    PACKAGE = os.path.join(os.path.dirname(__file__), "../../package")

    def test_the_packaged_first_run_waits_for_an_instance(self):
        config = self.path("config.json")
        with open(os.path.join(self.PACKAGE, "config.json")) as f:
            empty = f.read()
        with open(config, "w") as f:
            f.write(empty)
        said = f"configuration file '{config}' names no instance: nothing is read or sent until one is added " \
               f"to it and the host reloads (ds-host reload, or SIGHUP)"
        checked = self.host("--check", "--config", config)
        self.assertIn(f"ds-host: warning: {said}\n", checked.stderr)
        self.assertIn(f"ds-host: {said}\n", self.host("status", "--config", config).stdout)
        self.assertIn("0 batches", self.host("--drain", "--config", config).stderr, "a drain of nothing ends")
        host = self.start("--config", config)
        host.wait_for_stderr(said)
        # the file example, named for this test, reading its database
        db, out, name = self.path("scan.db"), self.path("scan.jsonl"), self.name("file")
        sim("create", db, "--rows", 70, "--seed", 66)
        with open(os.path.join(self.PACKAGE, "examples/file.json")) as f:
            example = json.load(f)
        self.assertEqual(example["instances"][0]["name"], "file", "not the name of the fleet examples' instance")
        example["instances"][0].update(name=name, output_file=out)
        example["instances"][0]["options"]["wifi_db"] = db
        with open(config, "w") as f:
            json.dump(example, f)
        added = self.host("reload", "--config", config)
        self.assertIn(f"reloaded '{config}': 1 added ({name})", added.stdout)
        self.assertEqual(sorted(self.wait_for_rows(out, 70, host)), sorted(db_rows(db)))
        with open(config, "w") as f:
            f.write(empty)
        removed = self.host("reload", "--config", config)
        self.assertIn("0 added, 1 removed", removed.stdout)
        wait_until(lambda: host.stderr().count(said) == 2, what="the line again once no instance is left")
        self.assertTrue(host.alive(), host.stderr())
        self.assertEqual(host.stop()[0], 0, host.stderr())


class ReloadCommand(HostTest):
    """ds-host reload finds the host of a file or an instance, signals it and
    answers with what the reload came to: systemctl reload fails when the
    host refused the file."""

    def write_config(self, path, instances):
        with open(path + ".new", "w") as f:
            json.dump({"host": {"interval": 20}, "instances": instances}, f)
        os.rename(path + ".new", path)

    def test_the_answer_is_the_hosts(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 10, "--seed", 64)
        a, b = self.name("a"), self.name("b")
        outs = {n: self.path(n + ".jsonl") for n in (a, b)}

        def instance(name, segments=16):
            return {"name": name, "output_file": outs[name], "options": {"wifi_db": db, "wifi_segments": segments}}
        config = self.path("reload.json")
        self.write_config(config, [instance(a)])
        host = self.start("--config", config)
        self.wait_for_rows(outs[a], 10, host)
        broken = '{"instances": ['
        cases = [  # (what the file says, how reload is called, its exit status, what it says)
            ([instance(a), instance(b)], ["--config", config], 0, f"reloaded '{config}': 1 added ({b})"),
            ([instance(a), instance(b, 7)], ["--name", b], 0, f"1 changed ({b}), 1 unchanged"),
            (broken, ["--config", config], 1, f"reload of '{config}' refused, everything runs as before: "
                                                f"{config}:1:16: syntax error"),
            (broken, ["--name", a], 1, "refused, everything runs as before"),
            # the same file by another path: the host is found by what the path names
            ([instance(b, 7)], ["--config", os.path.join(self.dir.name, ".", "reload.json")], 0,
             f"0 added, 1 removed ({a}), 0 changed, 1 unchanged"),
        ]
        for text, args, status, said in cases:
            with self.subTest(args=args, text=text):
                if isinstance(text, str):
                    with open(config, "w") as f:
                        f.write(text)
                else:
                    self.write_config(config, text)
                result = self.host("reload", *args, check=False)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(said, result.stdout if status == 0 else result.stderr)
                self.assertTrue(host.alive(), host.stderr())
        # a host that refused runs on, on what it ran before
        sim("append", db, "--rows", 5)
        self.wait_for_rows(outs[b], 15, host)
        removed = self.host("reload", "--name", a, check=False)
        self.assertEqual(removed.returncode, 1)
        self.assertIn(f"ds-host: no host runs the instance '{a}'", removed.stderr)
        self.assertEqual(host.stop()[0], 0, host.stderr())

    def test_no_host_or_nothing_to_reload_is_no_success(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 65)
        plain, out = self.name("plain"), self.path("out.jsonl")
        host = self.start("--name", plain, "-o", f"wifi_db={db}", "--output-file", out, "--interval", "20")
        self.wait_for_rows(out, 5, host)
        config = self.write("none.json", '{"instances": []}')
        cases = [  # (how reload is called, what it says)
            (["--config", config], f"ds-host: no host runs the configuration file {config}"),
            (["--config", self.path("missing.json")], "ds-host: no host runs the configuration file "),
            (["--name", self.name("nobody")], "ds-host: no host runs the instance "),
            (["--name", plain], "nothing to reload, the instances come from the command line (no --config)"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                result = self.host("reload", *args, check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(said, result.stderr)
        for args in ([], ["--config", config, "--name", plain], ["--drain"]):
            with self.subTest(args=args):
                self.assertEqual(self.host("reload", *args, check=False).returncode, 2)
        self.assertEqual(host.stop()[0], 0, host.stderr())


class TerminalHangUp(HostTest):
    """A host started in a terminal ends when the terminal hangs up, as a
    program in a terminal does; a SIGHUP while the terminal is there, or
    under nohup, reloads."""

    def start_in_terminal(self, mode, name, db, out):
        config = self.path(name + ".json")
        with open(config, "w") as f:
            json.dump({"host": {"interval": 20},
                       "instances": [{"name": name, "output_file": out, "options": {"wifi_db": db}}]}, f)
        master, slave = os.openpty()
        terminal = os.ttyname(slave)
        os.close(slave)
        self.addCleanup(lambda: master_open and os.close(master))
        master_open = True
        runner = self.start("--config", config, prefix=(sys.executable, "-c", IN_TERMINAL, mode, terminal))
        self.wait_for_rows(out, 5, runner)
        lock = os.path.join(CACHE_DIR, f".wifiscan_{name}.lock")

        def host_pid():
            with open(lock) as f:
                text = f.read().split("\n")[0]
            return int(text) if text.isdigit() else None
        pid = wait_until(host_pid, what="the host's process ID in its lock file")
        # the shell's child outlives the shell when a test fails
        self.addCleanup(lambda: os.path.exists(f"/proc/{pid}") and os.kill(pid, signal.SIGKILL))

        def hang_up():
            nonlocal master_open
            os.close(master)
            master_open = False
        return runner, pid, hang_up

    def test_the_hang_up_stops_it_and_a_signal_before_it_reloads(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 66)
        stops = "ds-host: SIGHUP: the terminal it was started in hung up, so it stops"
        reloaded = "0 added, 0 removed, 0 changed, 1 unchanged"

        def terminal_of(pid):  # tty_nr of /proc/PID/stat: 0 once the terminal hung up
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[4])
        for mode in ("leader", "shell", "nohup"):
            with self.subTest(mode=mode):
                name = self.name(mode)
                host, pid, hang_up = self.start_in_terminal(mode, name, db, self.path(name + ".jsonl"))
                self.assertNotEqual(terminal_of(pid), 0)
                os.kill(pid, signal.SIGHUP)  # the terminal is there: a reload
                host.wait_for_stderr(reloaded)
                hang_up()
                if mode == "shell":  # the kernel signals the leader, who passes it on
                    wait_until(lambda: terminal_of(pid) == 0, what="the terminal gone")
                    os.kill(pid, signal.SIGHUP)
                if mode == "nohup":  # the kernel's SIGHUP reloads as any other
                    wait_until(lambda: host.stderr().count(reloaded) == 2 or not host.alive(),
                               what=lambda: f"a second reload: {host.stderr()}")
                    self.assertTrue(host.alive(), host.stderr())
                    code, err = host.stop()
                    self.assertNotIn(stops, err)
                else:
                    code, err = host.wait()
                    self.assertIn(stops, err)
                self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
