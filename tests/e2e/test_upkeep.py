"""An instance's files looked after while no host runs it: ds-host start-over
removes its progress, ds-host resend sends the batches it set aside again."""

import json
import os
import signal

from collectors import ScriptedHttp
from harness import HostTest, output_rows, sim
from scenario import CACHE_DIR, as_row, db_rows, wait_until

SEGMENTS = 64
REFUSAL = ("status", 422, {}, "bad row")
KEY_HEADER = "Idempotency-Key"


def cache_file(name):
    return os.path.join(CACHE_DIR, "wifiscan_" + name)


def records(path):
    """The whole records of a dead-letter file, as (line, parsed), in order."""
    found = []
    with open(path, "rb") as f:
        for line in f.read().split(b"\n"):
            try:
                found.append((line, json.loads(line)))
            except ValueError:
                continue
    return found


def key_of(request):
    return request[1].get(KEY_HEADER)


class StartOver(HostTest):
    """ds-host start-over: the progress gone, the next run from the first row;
    refused while a host runs the instance."""

    def drained(self, name, db, out):
        self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "--output-file", out)

    def test_the_next_run_starts_from_the_first_row(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 120, "--seed", 61)
        name = self.name("over")
        self.drained(name, db, self.path("first.jsonl"))
        self.assertEqual(self.confirmed(name), 120)
        over = self.host("start-over", name)
        self.assertIn(f"ds-host: instance '{name}': removed the ID cache file {cache_file(name)} "
                      f"(its last confirmed row ID 120)\n", over.stdout)
        self.assertIn(f"ds-host: instance '{name}' starts over", over.stdout)
        self.assertFalse(os.path.exists(cache_file(name)))
        again = self.path("again.jsonl")
        self.drained(name, db, again)
        self.assertEqual(output_rows(again), db_rows(db), "every row again, from the first")
        # a second time there is nothing left to remove, and it says so
        self.host("start-over", name)
        nothing = self.host("start-over", name)
        self.assertIn(f"ds-host: instance '{name}' has no progress in {CACHE_DIR}", nothing.stdout)

    def test_what_it_removes_where_the_progress_is_kept(self):
        """A link to the progress elsewhere (flash): the file it leads to goes,
        the link stays; a replacement a killed write left goes too."""
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 62)
        flash = self.path("flash")
        os.mkdir(flash)
        cases = [("linked", True, False), ("leftover", False, True)]
        for base, linked, leftover in cases:
            with self.subTest(base):
                name = self.name(base)
                kept = os.path.join(flash, "progress_" + base)
                if linked:
                    os.symlink(kept, cache_file(name))
                self.drained(name, db, self.path(base + ".jsonl"))
                progress = kept if linked else cache_file(name)
                self.assertEqual(os.path.getsize(progress), 16)
                temporary = os.path.join(os.path.dirname(progress), "." + os.path.basename(progress) + ".tmp")
                if leftover:
                    with open(temporary, "wb") as f:
                        f.write(b"\0" * 7)
                over = self.host("start-over", name)
                self.assertFalse(os.path.exists(progress), over.stdout)
                self.assertEqual(os.path.islink(cache_file(name)), linked, "a link stays a link")
                if linked:
                    self.assertIn(f"removed the ID cache file {kept} (where {cache_file(name)} leads; "
                                  f"the link stays)", over.stdout)
                self.assertEqual(f"removed the temporary file {temporary}" in over.stdout, leftover, over.stdout)
                self.assertFalse(os.path.exists(temporary))
                again = self.path(base + "-again.jsonl")
                self.drained(name, db, again)
                self.assertEqual(output_rows(again), db_rows(db))
                if linked:
                    self.assertEqual(os.path.getsize(kept), 16, "the progress made again where the link leads")
                    os.unlink(kept)

    def test_refused_while_a_host_runs_it(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 40, "--seed", 63)
        name = self.name("held")
        out = self.path("out.jsonl")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "--output-file", out)
        self.wait_for_rows(out, 40, host)
        wait_until(lambda: os.path.exists(cache_file(name)) and self.confirmed(name) == 40)
        refused = self.host("start-over", name, check=False)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn(f"ds-host: instance '{name}' is run by a host (process {host.pid}): stop it first, "
                      f"then start it over\n", refused.stderr)
        self.assertEqual(self.confirmed(name), 40, "the progress untouched")
        self.assertEqual(host.stop()[0], 0)
        self.host("start-over", name)
        self.assertFalse(os.path.exists(cache_file(name)))

    def test_an_instance_of_a_configuration_file(self):
        """The file names the instance; the others keep their progress."""
        db = self.path("scan.db")
        sim("create", db, "--rows", 25, "--seed", 64)
        one, other = self.name("one"), self.name("other")
        config = self.write("config.json", json.dumps({"instances": [
            {"name": n, "options": {"wifi_db": db}, "output_file": self.path(n + ".jsonl")} for n in (one, other)]}))
        self.host("--drain", "--config", config)
        self.host("start-over", "--config", config, one)
        self.assertFalse(os.path.exists(cache_file(one)))
        self.assertEqual(self.confirmed(other), 25)
        unknown = self.host("start-over", "--config", config, "nosuch", check=False)
        self.assertEqual(unknown.returncode, 2)
        self.assertIn(f"configuration file '{config}' has no instance 'nosuch' (it has {one}, {other})",
                      unknown.stderr)
        for args, said in ((["start-over"], "start-over takes the instance's name"),
                           (["start-over", one, other], "start-over takes one instance"),
                           (["start-over", "--drain", one], "start-over takes --plugin, --config and the "
                                                            "instance's name, not --drain")):
            with self.subTest(args):
                wrong = self.host(*args, check=False)
                self.assertEqual(wrong.returncode, 2)
                self.assertIn(said, wrong.stderr)


class Resend(HostTest):
    """ds-host resend against a scripted collector: each set-aside batch sent
    once with its key, taken out once confirmed; a batch refused again stays."""

    def set_aside(self, name, refused=2):
        """A drain whose collector refuses the first `refused` of its batches
        for good: (database, dead-letter file, the keys the refused ones first
        went with)."""
        db = self.path(name + ".db")
        sim("create", db, "--rows", (refused + 1) * SEGMENTS, "--seed", 65)
        aside = self.path(name + "-aside.jsonl")
        first = ScriptedHttp([REFUSAL] * refused)
        try:
            self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                      "--dead-letter-file", aside, "--http", first.url())
        finally:
            first.stop()
        self.assertEqual(len(records(aside)), refused)
        return db, aside, [key_of(r) for r in first.requests[:refused]]

    def resend(self, name, aside, collector, check=True):
        return self.host("resend", name, "--http", collector.url(), "--dead-letter-file", aside, check=check)

    def test_two_set_aside_batches_sent_again_once_each_with_their_keys(self):
        name = self.name("twice")
        db, aside, keys = self.set_aside(name)
        before = records(aside)
        self.assertEqual([r["key"] for _, r in before], keys, "each record holds the key it first went with")
        collector = ScriptedHttp()
        try:
            sent = self.resend(name, aside, collector)
        finally:
            collector.stop()
        self.assertEqual([key_of(r) for r in collector.requests], keys, "once each, in order, with its key")
        self.assertEqual(collector.delivered, [line[line.index(b'"batch":') + 8:-1].decode() + "\n"
                                               for line, _ in before],
                         "each batch as it was set aside")
        self.assertEqual(sorted(as_row(item) for item in collector.rows()), sorted(db_rows(db)[:2 * SEGMENTS]))
        self.assertEqual(records(aside), [], "taken out once delivered")
        for key in keys:
            self.assertIn(f"(key {key}) sent again to {collector.url()}, and taken out of '{aside}'", sent.stdout)
        self.assertIn(f"ds-host: instance '{name}': 2 batches sent again, 0 refused again\n", sent.stdout)
        # nothing left: a second resend sends nothing
        idle = ScriptedHttp()
        try:
            nothing = self.resend(name, aside, idle)
        finally:
            idle.stop()
        self.assertEqual(idle.requests, [])
        self.assertIn(f"ds-host: instance '{name}': no batch of its in '{aside}'", nothing.stdout)

    def test_a_batch_refused_again_stays(self):
        """From a configuration file: its output and dead-letter file. The
        first batch is refused again and stays as it was, beside a torn line
        and another instance's record; the second goes."""
        name = self.name("again")
        db, aside, keys = self.set_aside(name)
        other = json.dumps({"time": "2027-01-01T00:00:00Z", "instance": "someone-else", "key": "k",
                            "reason": "r", "batch": [{"a": 1}]}, separators=(",", ":")).encode()
        torn = b'{"time":"2027-01-02T23:0'
        with open(aside, "ab") as f:
            f.write(other + b"\n" + torn)
        first_line = records(aside)[0][0]
        collector = ScriptedHttp([REFUSAL])
        config = self.write("config.json", json.dumps({"instances": [{
            "name": name, "options": {"wifi_db": db}, "http": collector.url(), "dead_letter_file": aside}]}))
        try:
            sent = self.host("resend", "--config", config, name, check=False)
        finally:
            collector.stop()
        self.assertEqual(sent.returncode, 1, sent.stderr)
        self.assertEqual([key_of(r) for r in collector.requests], keys)
        self.assertIn(f"(key {keys[0]}) was refused again ({collector.url()}: refused by the collector "
                      f"(HTTP 422 Unprocessable Content: bad row)); it stays in '{aside}'\n", sent.stderr)
        self.assertIn(f"ds-host: instance '{name}': 1 batch sent again, 1 refused again\n", sent.stdout)
        with open(aside, "rb") as f:
            self.assertEqual(f.read(), first_line + b"\n" + other + b"\n" + torn,
                             "the refused record, the other instance's and the torn line as they were")

    def test_a_failed_delivery_stops_it_and_the_rest_stay(self):
        name = self.name("down")
        _, aside, keys = self.set_aside(name)
        with open(aside, "rb") as f:
            content = f.read()
        down = ScriptedHttp()
        url = down.url()
        down.stop()  # nobody listens there any more
        failed = self.host("resend", name, "--http", url, "--dead-letter-file", aside, "--connect-timeout", "5000",
                           check=False)
        self.assertEqual(failed.returncode, 1, failed.stderr)
        self.assertIn(f"(key {keys[0]}) could not be delivered: ", failed.stderr)
        self.assertIn(f"it and the 1 batch after it stay in '{aside}'", failed.stderr)
        with open(aside, "rb") as f:
            self.assertEqual(f.read(), content)

    def test_a_failover_list_goes_on_to_its_next_url(self):
        name = self.name("failover")
        _, aside, keys = self.set_aside(name)
        down = ScriptedHttp()
        gone = down.url()
        down.stop()
        collector = ScriptedHttp()
        try:
            sent = self.host("resend", name, "--http", gone, "--http", collector.url(), "--dead-letter-file", aside,
                             "--connect-timeout", "5000")
        finally:
            collector.stop()
        self.assertEqual([key_of(r) for r in collector.requests], keys)
        self.assertIn(f"(key {keys[0]}) sent again to {collector.url()}", sent.stdout)
        self.assertEqual(records(aside), [])

    def test_a_kill_during_the_resend_sends_at_most_one_batch_twice(self):
        """Killed while the second batch waits for its answer: the first is
        out of the file, the second still in it; the next resend sends only
        the second."""
        name = self.name("killed")
        _, aside, keys = self.set_aside(name)
        second = records(aside)[1][0]
        hanging = ScriptedHttp([("status", 200, {}, ""), ("hang", 600)])
        try:
            resend = self.start("resend", name, "--http", hanging.url(), "--dead-letter-file", aside)
            wait_until(lambda: len(hanging.requests) == 2, what="the second batch at the collector")
            resend.proc.send_signal(signal.SIGKILL)
            resend.wait()
            self.assertEqual([key_of(r) for r in hanging.requests], keys)
            self.assertEqual([line for line, _ in records(aside)], [second], "the delivered batch taken out")
            collector = ScriptedHttp()
            try:
                self.resend(name, aside, collector)
            finally:
                collector.stop()
        finally:
            hanging.stop()
        self.assertEqual([key_of(r) for r in collector.requests], keys[1:], "only the one unconfirmed")
        self.assertEqual(records(aside), [])

    def test_refused_while_a_host_runs_the_instance(self):
        name = self.name("busy")
        db, aside, _ = self.set_aside(name)
        collector = ScriptedHttp()
        try:
            host = self.start("--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                              "--dead-letter-file", aside, "--http", collector.url())
            lock = os.path.join(CACHE_DIR, f".wifiscan_{name}.lock")

            def held():
                with open(lock) as f:
                    return f.read().startswith(f"{host.pid}\n")
            wait_until(lambda: os.path.exists(lock) and held(), what="the host's lock")
            refused = self.resend(name, aside, collector, check=False)
            self.assertEqual(refused.returncode, 1, refused.stderr)
            self.assertIn(f"ds-host: instance '{name}' is run by a host (process {host.pid}): stop it first, "
                          f"then send its set-aside batches again\n", refused.stderr)
            self.assertEqual(host.stop()[0], 0)
        finally:
            collector.stop()
        self.assertEqual(len(records(aside)), 2, "nothing sent, nothing taken out")
        no_file = self.host("resend", name, "--http", "http://127.0.0.1:9/", check=False)
        self.assertEqual(no_file.returncode, 2)
        self.assertIn(f"instance '{name}' has no dead-letter file", no_file.stderr)
