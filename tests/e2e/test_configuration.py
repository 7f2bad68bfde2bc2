"""End-to-end configuration: command lines and files that are wrong, the
configuration file's precedence, --check's pre-flight."""

import json
import os
import socket
import sqlite3
import unittest

from collectors import free_port
from harness import HostTest, output_rows, sim
from scenario import BUILD, CACHE_DIR, RUNNER, SIM, db_rows


class BadConfiguration(HostTest):
    def test_refused_before_anything_runs(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 3)
        cases = [
            (["-o", "wifi_colour=red"], "unknown option 'wifi_colour'"),
            (["-o", "wifi_segments=600"], "option 'wifi_segments': 600 is outside 0..512"),
            (["-o", "wifi_segments=many"], "option 'wifi_segments': expects an integer in 0..512, got 'many'"),
            (["-o", "wifi_object=maybe"], "option 'wifi_object': expects a boolean"),
            (["-o", "wifi_filter=colour"], "option 'wifi_filter': unknown choice 'colour' (choices: all (0), name (1), mac (2), signal (3))"),
            (["-o", "wifi_filter=7"], "unknown choice '7'"),
            (["-o", "wifi_filter_signal=-50", "-o", "wifi_filter_signal=5"],
             "option 'wifi_filter_signal': entry 2: 5 is outside -100..-1"),
            (["-o", "wifi_filter_signal=strong"], "entry 1: expects an integer in -100..-1, got 'strong'"),
            (["-o", "novalue"], "-o expects NAME=VALUE"),
            (["--plugin", self.path("missing.so")], "cannot load plug-in"),
            (["--plugin", os.path.join(BUILD, "wifiscan-sim")], "cannot load plug-in"),
            (["--config", self.path("missing.json")], "cannot read configuration file"),
            (["--config", self.write("bad.json", "{not json")], "bad.json:1:3: syntax error while parsing object key"),
            (["--config", self.write("keys.json", '{"instances": [{"name": "x", "colour": 1}]}')],
             "instances[0].colour: unknown key"),
            (["--config", self.write("good.json", '{"instances": [{"name": "x"}]}'), "-o", "wifi_segments=9"],
             "--name, --label and -o make one instance; with --config the instances are the file's"),
            (["--config", self.write("list.json", json.dumps({"instances": [{"name": "x", "options": {
                "wifi_filter_mac": ["02:00:00:00:00:01", 5]}}]}))],
             "option 'wifi_filter_mac': entry 2: expects a text, got 5"),
            (["--config", self.write("kind.json", json.dumps({"instances": [{"name": "x", "options": {
                "wifi_db": 5}}]}))], "option 'wifi_db': expects a text, got 5"),
            (["--interval", "soon"], "--interval expects milliseconds"),
            (["--output-file", "a", "--exec", "b"], "not both"),
            (["--exec", ""], "--exec: expects a command, got an empty one"),
            (["--output-file", ""], "--output-file: expects a path, got an empty one"),
            (["--exec", " \t"], "--exec: expects a command, got an empty one"),
            (["--config", self.write("emptyexec.json", '{"instances": [{"name": "x", "exec": ""}]}')],
             "instances[0].exec: expects a command, got an empty one"),
        ]
        os.mkfifo(self.path("fifo.prom"))
        os.symlink(self.path("elsewhere"), self.path("link.prom"))
        sock = socket.socket(socket.AF_UNIX)  # as a device node would be, without risking the machine's own
        sock.bind(self.path("socket.prom"))
        self.addCleanup(sock.close)
        cases += [  # the metrics file is renamed over: never over what is not a regular file
            (["--metrics-file", self.path("socket.prom")], "is a device or socket, not a regular file"),
            (["--metrics-file", self.dir.name], "is a directory, not a regular file"),
            (["--metrics-file", self.path("fifo.prom")], "is a FIFO, not a regular file"),
            (["--metrics-file", self.path("link.prom")], "is a symbolic link, not a regular file"),
            (["--metrics-file", self.path("missing/m.prom")], f"the directory '{self.path('missing')}' does not exist"),
        ]
        deep = "[" * 100000 + "]" * 100000
        cases += [
            (["--config", self.write("deep.json", '{"instances": [{"name": "x", "options": {"wifi_db": ' + deep + "}}]}")],
             "values nested deeper than 32 levels"),
            (["--config", self.write("deeplist.json", '{"instances": [{"name": "x", "options": {"wifi_filter_mac": [' +
                                     deep + "]}}]}")], "values nested deeper than 32 levels"),
            (["--name", "n" * 250], "the name has 250 bytes; at most 240 fit the file names"),
            ([arg for i in range(999) for arg in ("-o", f"wifi_filter_mac=02:00:00:00:{i // 256:02x}:{i % 256:02x}")],
             "option 'wifi_filter_mac': 999 entries, more than the 998 a statement can compare"),
            (["--config", self.dir.name], f"configuration file '{self.dir.name}' is a directory"),
            (["--config", self.write("huge.json", json.dumps({"instances": [{"name": "x", "options": {
                "wifi_filter_name": ["h" * 200] * 80000}}]}))],
             "option 'wifi_filter_name': entry 79"),
            (["--interval", "-5"], "--interval expects milliseconds (0..86400000), got '-5'"),
            (["--max-failures", "0"], "--max-failures expects a count (1..1000000)"),
            (["--exec-timeout", "soon"], "--exec-timeout expects seconds"),
        ]
        # a shared object that registers nothing: our logging library, where this build made it
        logger = self.find_library("libnorv_logger.so")
        if logger:
            cases.append((["--plugin", logger], "is not an input plug-in"))
        for args, message in cases:
            with self.subTest(args=args):
                name = self.name("bad")
                out = self.path("never.jsonl")
                instance = ["--name", name, "-o", f"wifi_db={db}"] if "--config" not in args else []
                result = self.host("--drain", *instance, *args,
                                   "--output-file" if "--exec" not in args and "--output-file" not in args else "--debug",
                                   *([out] if "--exec" not in args and "--output-file" not in args else []),
                                   check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(message, lines[0])
                self.assertTrue(lines[0].startswith("ds-host: "))
                self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)))
                self.assertFalse(os.path.exists(out))

    def test_limits_are_exact(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 50, "--seed", 3)
        real_mac = db_rows(db)[7][1]
        macs = [arg for i in range(997) for arg in ("-o", f"wifi_filter_mac=02:00:00:00:{i // 256:02x}:{i % 256:02x}")]
        out = self.path("out.jsonl")
        result = self.host("--drain", "--name", self.name("n" * 200), "-o", f"wifi_db={db}", "-o", "wifi_filter=mac",
                           *macs, "-o", f"wifi_filter_mac={real_mac}", "--output-file", out)
        self.assertNotIn("error", result.stderr)
        self.assertEqual(output_rows(out), db_rows(db, "mac_address = ?", (real_mac,)))

    def test_lock_file_that_is_no_regular_file_is_refused(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        target = self.write("precious", "keep me\n")
        cases = [  # (what is at the lock's path, how to make it, the message)
            ("a symbolic link", lambda path: os.symlink(target, path), "is a symbolic link"),
            ("a FIFO", os.mkfifo, "is not a regular file"),
            ("a directory", os.mkdir, "Is a directory"),
        ]
        for case, make, message in cases:
            with self.subTest(case):
                name = self.name("oddlock")
                lock = os.path.join(CACHE_DIR, ".wifiscan_" + name + ".lock")
                make(lock)
                args = ["--name", name, "-o", f"wifi_db={db}"]
                result = self.host("--drain", *args, "--output-file", self.path("out.jsonl"), check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                # status reads the holder without blocking on it
                self.assertIn("run by          no host", self.host("status", *args).stdout)
        with open(target) as f:
            self.assertEqual(f.read(), "keep me\n", "the link's target untouched")
        self.assertFalse(os.path.exists(self.path("out.jsonl")))

    def test_name_that_is_no_file_name(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        result = self.host("--drain", "--name", "a/b", "-o", f"wifi_db={db}", check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("ds-host: instance 'a/b' could not start", result.stderr)

    def test_check_prints_the_instances_and_touches_nothing(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        config = self.write("two.json", json.dumps({"instances": [
            {"name": self.name("checked"), "label": "lan", "output_file": self.path("never.jsonl"),
             "options": {"wifi_db": db, "wifi_filter": "mac", "wifi_filter_mac": ["02:00:00:00:00:01"]}},
            {"name": self.name("checked2"), "exec": "cat > /dev/null",
             "options": {"wifi_db": db, "wifi_object": "yes", "wifi_segments": 9}}]}))
        result = self.host("--check", "--config", config)
        for text in [f"instance {self.names[-2]} (label lan)", '  wifi_db              "' + db + '"',
                     "  wifi_segments        9", "  wifi_filter          mac (2)",
                     '  wifi_filter_mac      ["02:00:00:00:00:01"]', "  wifi_object          true",
                     "  output               " + self.path("never.jsonl"), "  output               command: cat > /dev/null"]:
            self.assertIn(text, result.stdout)
        # wifi_segments with wifi_object=1 is warned of: nothing else is said
        self.assertEqual(result.stderr, f"ds-host: warning: instance '{self.names[-1]}': wifi_segments is 9, but "
                                        "does nothing with wifi_object=1: each row is a document of its own\n")
        for name in self.names[-2:]:
            self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)))
            self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, ".wifiscan_" + name + ".lock")))
        self.assertFalse(os.path.exists(self.path("never.jsonl")))
        bad = self.host("--check", "-o", "wifi_segments=900", check=False)
        self.assertEqual(bad.returncode, 2)

    def test_help_documents_every_exit_status(self):
        text = self.host("--help").stdout
        for status in ("0  done", "1  an instance could not start or run", "2  a bad command line",
                       "128 + N  a --drain stopped by signal N"):
            self.assertIn(status, text)

    def find_library(self, name):
        for root, _, files in os.walk(BUILD):
            if name in files:
                return os.path.join(root, name)
        return None


class ConfigurationFile(HostTest):
    def test_host_settings_variables_and_precedence(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 4)
        fail = self.write("fail.sh", "#!/bin/sh\ncat > /dev/null\nexit 3\n", executable=True)
        one, three = self.name("one"), self.name("three")
        config = self.write("c.json", json.dumps({
            "host": {"interval": 10, "max_backoff": 20, "max_failures": 3, "exec": fail},
            "instances": [{"name": one, "label": "cost: $$5", "max_failures": 1,
                           "options": {"wifi_db": "${DS_E2E_DB}"}},
                          {"name": three, "options": {"wifi_db": "${DS_E2E_UNSET:-" + db + "}"}}]}))
        env = dict(os.environ, DS_E2E_DB=db)
        env.pop("DS_E2E_UNSET", None)
        check = self.host("--check", "--config", config, env=env)
        self.assertIn(f"instance {one} (label cost: $5)", check.stdout)
        self.assertEqual(check.stdout.count(f'wifi_db              "{db}"'), 2)
        # the failing command is the host's output; each instance stops after its own count
        result = self.host("--drain", "--config", config, env=env, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"instance '{one}' stopped after 1 failed delivery", result.stderr)
        self.assertIn(f"instance '{three}' stopped after 3 failed deliveries", result.stderr)
        # a flag on the command line is over the file's host object and its instances
        result = self.host("--drain", "--config", config, "--max-failures", "2", env=env, check=False)
        self.assertIn(f"instance '{one}' stopped after 2 failed deliveries", result.stderr)
        self.assertIn(f"instance '{three}' stopped after 2 failed deliveries", result.stderr)

    def test_refused_files(self):
        fifo = self.path("fifo.json")
        os.mkfifo(fifo)
        huge = self.path("huge.json")
        with open(huge, "w") as f:
            f.truncate(16 * 1024 * 1024 + 1)  # sparse: never read
        cases = [  # (file, message)
            (fifo, f"configuration file '{fifo}' is not a regular file"),
            (huge, f"configuration file '{huge}' is larger than 16 MiB"),
            (self.write("nul.json", '{"instances": [{"options": {"wifi_db": "/tmp/x\\u0000junk"}}]}'),
             "instances[0].options.wifi_db: a text with a NUL byte"),
            (self.write("twice.json", '{"instances": [{"name": "a"}], "instances": []}'),
             "instances: the key is given twice"),
            (self.write("line.json", '{"instances": [\n  {"name": "a",}\n]}'),
             "line.json:2:16: syntax error while parsing object key"),
            (self.write("top.json", '{"instances": [{"name": "a"}], "hots": {}}'), "hots: unknown key (did you mean host?)"),
            (self.write("host.json", '{"host": {"intervall": 5}, "instances": [{"name": "a"}]}'),
             "host.intervall: unknown key (did you mean interval?)"),
            (self.write("ca.json", json.dumps({"instances": [{"http": "https://127.0.0.1:9/s",
                                                              "http_ca": self.path("missing-ca.pem")}]})),
             f"instances[0].http_ca: --http-ca: cannot read '{self.path('missing-ca.pem')}': No such file"),
            (self.write("mqttca.json", json.dumps({"host": {"mqtt_ca": self.dir.name}, "instances": [{}]})),
             f"host.mqtt_ca: --mqtt-ca: cannot read '{self.dir.name}': not a regular file"),
            (self.write("var.json", '{"instances": [{"options": {"wifi_db": "${DS_E2E_UNSET:?set the database}"}}]}'),
             "instances[0].options.wifi_db: DS_E2E_UNSET: set the database"),
        ]
        env = dict(os.environ)
        env.pop("DS_E2E_UNSET", None)
        for path, message in cases:
            with self.subTest(path=path):
                result = self.host("--check", "--config", path, env=env, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.strip().splitlines()
                # a file that stops the reading is the one line; an unknown
                # key or a refused value is listed first, with what else
                # --check finds
                if "_ca" not in message and "unknown key" not in message:
                    self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("ds-host: "), lines[0])
                self.assertIn(message, lines[0])

    def test_check_names_every_unknown_key(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        one, two = self.name("keys1"), self.name("keys2")
        missing = self.path("missing")
        config = self.write("keys.json", json.dumps({
            "host": {"intervall": 5, "linger": 10, "dead_leter_file": self.path("dead.jsonl"),
                     "metrics_file": f"{missing}/m.prom"},
            "instances": [{"name": one, "outptu_file": self.path("out.jsonl"), "colour": "red",
                           "options": {"wifi_db": db, "wifi_segmnts": 4}},
                          {"name": two, "options": {"wifi_db": f"{missing}.db"}}]}))
        file = f"ds-host: configuration file '{config}': "
        # every unknown key and refused value, in the file's order, then the other problems
        expected = [file + "host.dead_leter_file: unknown key (did you mean dead_letter_file?)",
                    file + "host.intervall: unknown key (did you mean interval?)",
                    file + f"host.metrics_file: --metrics-file: the directory '{missing}' does not exist",
                    file + "instances[0].colour: unknown key",
                    file + "instances[0].outptu_file: unknown key (did you mean output_file?)",
                    f"ds-host: instance '{one}': unknown option 'wifi_segmnts' (did you mean wifi_segments? ",
                    f"ds-host: instance '{two}': database '{missing}.db': database missing"]
        result = self.host("--check", "--config", config, check=False)
        self.assertEqual(result.returncode, 2, result.stderr)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), len(expected), result.stderr)
        for line, start in zip(lines, expected):
            self.assertTrue(line.startswith(start), f"{line!r} does not start with {start!r}")
        # a run stops at the first, and starts nothing
        result = self.host("--drain", "--config", config, check=False)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr, expected[0] + "\n")
        self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + one)))

    def test_check_prints_the_settings_each_instance_runs_with(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        ca = self.write("ca.pem", "not read by --check\n")
        headers = self.write("headers", "X-Api-Key: key-from-the-file\n")
        one, two = self.name("set1"), self.name("set2")
        config = self.write("settings.json", json.dumps({
            "host": {"linger": 40, "fields": {"site": "lab", "router": "r-{instance}"},
                     "metrics_file": self.path("m.prom"), "metrics_interval": 7,
                     "http_headers": {"Authorization": "Bearer header-secret"}},
            "instances": [{"name": one, "http": ["https://127.0.0.1:9/a", "https://127.0.0.2:9/b"],
                           "http_header_file": headers, "http_ca": ca, "failover_return": 60,
                           "dead_letter_file": self.path("dead.jsonl"), "interval": 250,
                           "options": {"wifi_db": db}},
                          {"name": two, "output_file": self.path("out.jsonl"), "max_backoff": 900,
                           "options": {"wifi_db": db}}]}))
        result = self.host("--check", "--config", config)
        first, second = result.stdout.split(f"\ninstance {two} ")
        self.assertIn(f"metrics file: {self.path('m.prom')}, every 7 s\n", first)
        for text in ["  output               https://127.0.0.1:9/a, https://127.0.0.2:9/b\n",
                     "  interval             250 ms\n", "  max_backoff          60000 ms\n", "  linger               40 ms\n",
                     f'  fields               {{"router":"r-{one}","site":"lab"}}\n',
                     f"  dead_letter_file     {self.path('dead.jsonl')}\n",
                     "  http_headers         1 (not shown)\n", f"  http_header_file     {headers}\n",
                     f"  http_ca              {ca}\n",
                     "  connect_timeout      10000 ms\n", "  failover_return      60 s\n"]:
            self.assertIn(text, first)
        # one target: nothing to return to; a file: no network settings; no dead-letter file given
        for text in ["  max_backoff          900 ms\n", f'  fields               {{"router":"r-{two}","site":"lab"}}\n']:
            self.assertIn(text, second)
        for text in ["failover_return", "connect_timeout", "http_", "dead_letter_file"]:
            self.assertNotIn(text, second)
        for secret in ("header-secret", "key-from-the-file"):
            self.assertNotIn(secret, result.stdout + result.stderr)


class Preflight(HostTest):
    def test_check_lists_every_problem_and_creates_nothing(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        not_db = self.write("not.db", "hello, no database\n")
        no_table = self.path("other.db")
        with sqlite3.connect(no_table) as c:
            c.execute("CREATE TABLE other (x)")
        scan_table_gone = self.path("gone.db")
        sim("create", scan_table_gone, "--rows", 1)
        with sqlite3.connect(scan_table_gone) as c:
            c.execute("DROP TABLE wifi_scanner_data")
        names = [self.name(f"pre{i}") for i in range(7)]
        instances = [
            ({"options": {"wifi_db": self.path("missing.db")}},
             f"database '{self.path('missing.db')}': database missing: No such file or directory"),
            ({"options": {"wifi_db": not_db}}, f"database '{not_db}': not a database"),
            ({"options": {"wifi_db": no_table}}, f"database '{no_table}': no fingerprint (no metadata table"),
            ({"options": {"wifi_db": scan_table_gone}}, f"database '{scan_table_gone}': no such table: wifi_scanner_data"),
            ({"options": {"wifi_db": db}, "output_file": self.path("nodir/out.jsonl")},
             f"output file: the directory '{self.path('nodir')}' does not exist"),
            ({"options": {"wifi_db": db}, "output_file": self.dir.name}, f"the output file '{self.dir.name}' is a directory"),
            ({"options": {"wifi_db": db}, "mqtt": "mqtts://router@127.0.0.1/t"},
             "the MQTT URL names a user, but no password is set"),
        ]
        problems = [f"ds-host: instance '{name}': {message}" for name, (_, message) in zip(names, instances)]
        documents = [dict(item, name=name) for name, (item, _) in zip(names, instances)]
        for bad_name in ("a/b", ".", ""):
            documents.append({"name": bad_name, "options": {"wifi_db": db}})
            problems.append(f"ds-host: instance '{bad_name}': the name is no file name")
        config = self.write("pre.json", json.dumps({"instances": documents}))
        env = dict(os.environ)
        env.pop("DS_MQTT_PASSWORD", None)
        # a drain: a missing database is a problem (a run that follows waits for it)
        result = self.host("--check", "--drain", "--config", config, env=env, check=False)
        self.assertEqual(result.returncode, 2, result.stderr)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), len(problems), result.stderr)
        for line, problem in zip(lines, problems):
            self.assertTrue(line.startswith(problem), f"{line!r} does not start with {problem!r}")
        for name in names:
            self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)))
            self.assertFalse(os.path.exists(os.path.join(CACHE_DIR, ".wifiscan_" + name + ".lock")))
        self.assertFalse(os.path.exists(self.path("nodir")))

    def test_options_that_do_nothing_are_warned_of(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        names = [self.name(f"warn{i}") for i in range(3)]
        config = self.write("warn.json", json.dumps({"instances": [
            {"name": names[0], "options": {"wifi_db": db, "wifi_filter_mac": ["02:00:00:00:00:01"]}},
            {"name": names[1], "options": {"wifi_db": db, "wifi_segments": 0}},
            {"name": names[2], "options": {"wifi_db": db, "wifi_filter": "name"}}]}))
        result = self.host("--check", "--config", config)
        self.assertEqual(result.stderr.strip().splitlines(), [
            f"ds-host: warning: instance '{names[0]}': option wifi_filter_mac has 1 entries, but they filter "
            "nothing: wifi_filter is all (give wifi_filter=mac)",
            f"ds-host: warning: instance '{names[1]}': wifi_segments is 0: the instance hands over no rows",
            f"ds-host: warning: instance '{names[2]}': wifi_filter is name, but wifi_filter_name lists no value "
            "to compare"])
        # and when it runs
        drained = self.host("--drain", "--config", config, "--output-file", self.path("out.jsonl"), check=False)
        self.assertIn(f"ds-host: warning: instance '{names[1]}': wifi_segments is 0", drained.stderr)


class HelpAgrees(HostTest):
    """--help, the manual page (written from it) and the README with its
    reference name the same settings, with the same defaults."""

    def test_names_and_defaults(self):
        import re
        import subprocess
        help_text = self.host("--help").stdout
        # each flag with its text, its lines below joined
        entries = {}
        name = None
        for line in help_text.splitlines():
            match = re.match(r"^  (--?[a-zA-Z][\w-]*)(.*)", line)
            if match:
                name = match.group(1)
                entries[name] = match.group(2)
            elif name and line.startswith(" " * 22):
                entries[name] += " " + line.strip()
            else:
                name = None
        defaults = {flag: (re.search(r"\(default: ([^)]*)\)", text) or [None, None])[1]
                    for flag, text in entries.items()}
        page_file = os.path.join(BUILD, "ds-host.1")
        if os.path.exists(page_file):  # a build that cannot run its programs writes none
            with open(page_file) as f:
                page = f.read().replace("\\-", "-").replace("\\&", "")
            page_entries = {}
            for block in page.split(".TP\n")[1:]:
                head, _, text = block.partition("\n")
                match = re.match(r"\\fB(--?[a-zA-Z][\w-]*)\\fR", head)
                if match:
                    text = " ".join(l for l in text.split(".SH")[0].splitlines() if not l.startswith("."))
                    page_entries[match.group(1)] = (re.search(r"\(default: ([^)]*)\)", text) or [None, None])[1]
            self.assertEqual(page_entries, defaults)
        usage = set(re.findall(r"\[(--[a-z][a-z-]*)", help_text))
        sim_usage = subprocess.run([*RUNNER, SIM], capture_output=True, text=True)
        sim_flags = set(re.findall(r"(--[a-z][a-z-]*)", sim_usage.stdout + sim_usage.stderr))
        root = os.path.join(os.path.dirname(__file__), "../..")
        for document in ("README.md", "docs/reference.md"):
            with open(os.path.join(root, document)) as f:
                text = f.read()
            named = {m.split()[0].split("=")[0] for m in re.findall(r"`(--[a-z][^`]*)`", text)}
            self.assertEqual(named - set(entries) - usage - sim_flags, set(), f"{document} names unknown flags")
            # "`--flag` (default N)" where a document states a default with the flag's own unit
            for flag, stated in re.findall(r"`(--[a-z][a-z-]*)[^`]*`[^(`]{0,40}\(default:? (\d+)\)", text):
                if flag in defaults:
                    self.assertEqual(stated, defaults[flag], f"{document}: the default of {flag}")


class NewcomersMistakes(HostTest):
    """What a new user gets wrong without a word from the host, said."""

    def test_said_before_anything_runs(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 71)
        nul = self.path("nul.json")
        with open(nul, "wb") as f:
            f.write(json.dumps({"instances": [{"name": "a", "options": {"wifi_db": db}}]}).encode() + b"\0garbage")
        cases = [  # (arguments, exit status of --check, what it says)
            (["-o", "wifi_filter=mac", "-o", "wifi_filter_mac=AA-BB-CC-DD-EE-FF"], 0,
             "wifi_filter_mac has 'AA-BB-CC-DD-EE-FF', which matches no row: the scanner writes a MAC as "
             "aa:bb:cc:dd:ee:ff, lowercase, and the match is exact"),
            (["-o", "wifi_filter=mac", "-o", "wifi_filter_mac=zz"], 0, "wifi_filter_mac has 'zz', which matches no row"),
            (["-o", "wifi_object=1", "-o", "wifi_segments=16"], 0,
             "wifi_segments is 16, but does nothing with wifi_object=1: each row is a document of its own"),
            (["--mqtt", "mqtt://127.0.0.1:99999/t"], 2, "--mqtt: has port 99999, outside 1..65535"),
        ]
        for args, status, said in cases:
            with self.subTest(args=args):
                result = self.host("--check", "-o", f"wifi_db={db}", *args, check=False)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr)
        result = self.host("--check", "--config", nul, check=False)
        self.assertEqual(result.returncode, 2)
        self.assertIn(f"{nul}:1:{len(json.dumps({'instances': [{'name': 'a', 'options': {'wifi_db': db}}]})) + 1}: "
                      "a NUL byte, which no JSON text holds", result.stderr)
        # the right form passes without a warning
        quiet = self.host("--check", "-o", f"wifi_db={db}", "-o", "wifi_filter=mac",
                          "-o", "wifi_filter_mac=02:11:22:33:44:55")
        self.assertNotIn("warning", quiet.stderr)

    def test_check_lists_every_refused_value_with_the_other_problems(self):
        missing = self.path("missing")
        config = self.write("c.json", json.dumps({"host": {"metrics_file": f"{missing}/m.prom"},
                                                  "instances": [{"name": "a", "options": {"wifi_db": f"{missing}.db"},
                                                                 "mqtt_ca": f"{missing}.pem"}]}))
        for args in (["--metrics-file", f"{missing}/m.prom", "--mqtt-ca", f"{missing}.pem",
                      "--mqtt", "mqtt://127.0.0.1:99999/t", "-o", f"wifi_db={missing}.db"],
                     ["--config", config, "--mqtt", "mqtt://127.0.0.1/t"]):
            with self.subTest(args=args):
                result = self.host("--check", *args, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                for said in (f"the directory '{missing}' does not exist", f"cannot read '{missing}.pem'",
                             f"database '{missing}.db': database missing"):
                    self.assertIn(said, result.stderr)
        # a run still stops at the first
        result = self.host("--drain", "--metrics-file", f"{missing}/m.prom", "--mqtt-ca", f"{missing}.pem",
                           "-o", f"wifi_db={missing}.db", check=False)
        self.assertEqual((result.returncode, result.stderr.count("ds-host:")), (2, 1), result.stderr)

    def test_status_of_a_wal_database_on_a_read_only_mount(self):
        import subprocess
        folder = self.path("ro")
        os.mkdir(folder)
        db = os.path.join(folder, "scan.db")
        sim("create", db, "--rows", 5, "--wal")
        for name in os.listdir(folder):  # as a scanner leaves it after its last close
            if name.endswith(("-shm", "-wal")):
                os.remove(os.path.join(folder, name))
        # a mount namespace of its own: the folder read-only there alone
        script = (f"mount --bind {folder} {folder} && mount -o remount,bind,ro {folder} && "
                  f"exec {' '.join(RUNNER + [os.path.join(BUILD, 'ds-host')])} status --name {self.name('ro')} "
                  f"-o wifi_db={db}")
        result = subprocess.run(["unshare", "--mount", "sh", "-c", script], capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"a WAL database needs its -shm and -wal files beside it, and they cannot be made in "
                      f"'{folder}' (Read-only file system)", result.stdout)

    def test_status_of_a_failure_noted_before_the_clock_went_back(self):
        import fcntl
        import time
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 73)
        name = self.name("clock")
        lock = os.path.join(CACHE_DIR, f".wifiscan_{name}.lock")
        os.makedirs(CACHE_DIR, exist_ok=True)
        with open(lock, "w") as f:  # held as a running host holds it, with its note
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(f"{os.getpid()}\nfailing since {int(time.time()) + 3600}: HTTP 503\n")
            f.flush()
            result = self.host("status", "--name", name, "-o", f"wifi_db={db}", check=False)
        self.assertRegex(result.stdout, r"failing since +(59|60) min from now: the clock went back since: HTTP 503")
        self.assertNotIn("the row's time", result.stdout)

    def test_a_failed_delivery_names_its_url_once(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 72)
        url = f"http://127.0.0.1:{free_port()}/scan"  # nothing listens there
        result = self.host("--drain", "--name", self.name("once"), "-o", f"wifi_db={db}", "--max-failures", "1",
                           "--http", url, check=False)
        [line] = [line for line in result.stderr.splitlines() if "delivery to" in line]
        self.assertEqual(line.count(url), 1, line)
        self.assertIn("0 batches, 0 rows delivered, 1 delivery failed", result.stderr)


if __name__ == "__main__":
    unittest.main()
