"""End-to-end crash safety: hosts killed over live-filled databases, databases
replaced while followed, cache files on full or failing file systems."""


from collectors import ScriptedHttp
from harness import HostTest, output_rows, sim, wait_until
import os
import re
import scenario
import shutil
import subprocess
import sys
import unittest
from scenario import CACHE_DIR, db_rows

SEGMENTS = 64


def assert_figures(test, stats, none_of, at_most_a_batch=(), label=""):
    """A scenario's figures: none of some (rows lost, invented, ...), at most
    one batch's rows of others; all of them on standard error."""
    for figure in none_of:
        test.assertEqual(stats[figure], 0, f"{figure}: {stats}")
    for figure in at_most_a_batch:
        test.assertLessEqual(stats[figure], stats["segments"], f"{figure}: {stats}")
    print(f"\n{test.id()}{label}: {stats}", file=sys.stderr)


class CrashSafety(HostTest):
    """SIGKILLs of a following host over a live-filled database lose no row;
    a restart repeats at most the one batch written but not yet confirmed."""

    def check(self, stats):
        assert_figures(self, stats, ("lost", "invented", "out_of_order"), ("largest_repeat",))

    def test_rollback_journal(self):
        rows = int(os.environ.get("WIFISCAN_CRASH_ROWS", "20000"))
        kills = int(os.environ.get("WIFISCAN_CRASH_KILLS", "20"))
        stats = scenario.crash_scenario(self.dir.name, self.name("crash"), rows, kills)
        self.assertEqual(stats["rows"], rows)
        self.assertEqual(stats["kills"], kills)
        self.check(stats)

    def test_wal(self):
        stats = scenario.crash_scenario(self.dir.name, self.name("crashwal"), 5000, 8, wal=True, seed=7)
        self.check(stats)


class StreamCrashSafety(HostTest):
    """Hosts stopped by SIGKILL or SIGTERM at random while delivering a live
    database to a FIFO or a pipe: nothing is confirmed that the reader did not
    get (beyond one batch per stop), and every row arrives."""

    def test_fifo_and_pipe(self):
        for output in ("fifo", "pipe"):
            with self.subTest(output):
                work = self.path(output)
                os.mkdir(work)
                stats = scenario.stream_crash_scenario(work, self.name("stream" + output), 3000, 10, output)
                self.assertEqual(stats["kills"], 10, stats)
                assert_figures(self, stats, ("lost", "invented"), ("committed_unread",), f" {output}")


class ConcurrentWriter(HostTest):
    """A writer at about 1,000 rows a second that now and then holds its lock
    longer than the plug-in's busy time-out: every row still arrives once."""

    def run_writer(self, wal):
        stats = scenario.crash_scenario(self.dir.name, self.name("writer"), 6000, 0, wal=wal, rate=1000,
                                        hold_ms=1800, hold_every=2)
        assert_figures(self, stats, ("lost", "duplicates", "out_of_order"))
        if wal:
            self.assertEqual(stats["reader_locked_out"], 0, "WAL readers are never locked out")
        else:
            self.assertGreater(stats["reader_locked_out"], 0, "the writer never held readers out")

    def test_rollback_journal(self):
        self.run_writer(False)

    def test_wal(self):
        self.run_writer(True)


class ReplacedDatabase(HostTest):
    def test_new_database_delivered_after_the_old(self):
        db = self.path("scan.db")
        out = self.path("out.jsonl")
        name = self.name("replaced")
        sim("create", db, "--rows", 300, "--seed", 5)
        old = db_rows(db)
        self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                  "--output-file", out)
        sim("replace", db, "--rows", 200, "--seed", 6)
        new = db_rows(db)
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                           "--output-file", out)
        self.assertIn("Database file has been modified", result.stderr)
        self.assertEqual(output_rows(out), old + new)

    def test_replaced_removed_and_recreated_while_following(self):
        for wal in (False, True):
            with self.subTest(wal=wal):
                db = self.path(f"follow-{wal}.db")
                out = self.path(f"follow-{wal}.jsonl")
                journal = ["--wal"] if wal else []
                sim("create", db, "--rows", 300, "--seed", 5, *journal)
                expected = db_rows(db)
                host = self.start("--name", self.name("follow"), "--interval", "20", "-o", f"wifi_db={db}",
                                  "-o", f"wifi_segments={SEGMENTS}", "--output-file", out)
                self.wait_for_rows(out, len(expected), host)
                sim("replace", db, "--rows", 4, "--seed", 6, *journal)
                expected += db_rows(db)
                self.wait_for_rows(out, len(expected), host)
                before = len(db_rows(db))
                sim("append", db, "--rows", 2, "--seed", 7)
                expected += db_rows(db)[before:]
                self.wait_for_rows(out, len(expected), host)
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(db + suffix):
                        os.unlink(db + suffix)
                host.wait_for_stderr(f"Failed to open database {db}")  # a run found no database
                sim("create", db, "--rows", 3, "--seed", 8, *journal)
                expected += db_rows(db)
                self.wait_for_rows(out, len(expected), host)
                _, err = host.stop()
                self.assertEqual(output_rows(out), expected, "every row once, in order")
                self.assertEqual(err.count("Database file has been modified"), 2, err)


class CacheOnFullDisk(HostTest):
    """The ID cache file on a file system that is full when it is created."""

    def test_creation_fails_then_recovers_once_space_is_free(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        mount_point = self.path("tmpfs")
        os.mkdir(mount_point)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", mount_point]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            filler = os.path.join(mount_point, "filler")
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
            for size in (4096, 1):  # blocks, then the last bytes
                try:
                    while os.write(fd, bytes(size)) > 0:
                        pass
                except OSError:
                    pass
            os.close(fd)
            db = self.path("scan.db")
            sim("create", db, "--rows", 100, "--seed", 4)
            name = self.name("fulldisk")
            link = os.path.join(CACHE_DIR, "wifiscan_" + name)
            os.symlink(os.path.join(mount_point, "cache"), link)
            out = self.path("out.jsonl")
            args = ["--drain", "--name", name, "-o", f"wifi_db={db}", "--output-file", out]
            first = self.host(*args, check=False)
            self.assertIn("Failed to initialize cache file", first.stderr)
            self.assertFalse(os.path.exists(os.path.join(mount_point, "cache")), "no empty file left behind")
            self.assertEqual(output_rows(out), [])
            os.unlink(filler)
            self.host(*args)
            self.assertEqual(output_rows(out), db_rows(db))
            with open(link, "rb") as f:
                self.assertEqual(len(f.read()), 16)
        finally:
            subprocess.run(["umount", "-l", mount_point])


class UnsavedProgress(HostTest):
    def test_a_cache_file_that_stops_taking_the_progress(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 300, "--seed", 44)
        name = self.name("unsaved")
        out, metrics = self.path("out.jsonl"), self.path("m.prom")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "--interval", "20", "--output-file", out,
                          "--metrics-file", metrics)
        wait_until(lambda: os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)) and self.confirmed(name) == 300,
                   what="the first rows confirmed")
        cache = os.path.join(CACHE_DIR, "wifiscan_" + name)
        os.unlink(cache)
        os.mkdir(cache)  # the plug-in's next commit fails
        sim("append", db, "--rows", 100, "--seed", 45)
        host.wait_for_stderr(f"progress could not be saved to {cache}: after a restart rows after ID 300 "
                             "will be delivered again")
        self.wait_for_rows(out, 400, host)
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("progress could not be saved"), 1, "once per run of failures")
        with open(metrics) as f:
            self.assertRegex(f.read(), r'ds_host_progress_not_saved_total\{ds_instance="' + name + r'"[^}]*\} [1-9]')


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(not scenario.RUNNER and shutil.which("strace"), "needs strace and the build's own CPU")
class SyncedBeforeTheCommit(HostTest):
    """What a power cut could undo is synced before the host commits a batch
    (the plug-in's status callback writes the ID cache file): the output
    file's note removed and its folder synced; the dead-letter record, and
    the folder of a dead-letter file the append made. Seen in a trace of the
    host's calls, in their order."""

    def traced(self, args, tag):
        trace = self.path(f"trace_{tag}.txt")
        # LeakSanitizer cannot work under a tracer, and would end a sanitized build
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        subprocess.run(["strace", "-qq", "-y", "-o", trace, "-e", "trace=unlink,unlinkat,fsync,fdatasync,write,pwrite64",
                        scenario.HOST, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env={**os.environ, "ASAN_OPTIONS": asan})
        calls = []  # (call, the path it is about)
        with open(trace) as f:
            for line in f:
                found = re.match(r'(\w+)\((?:\d+<([^>]*)>|"([^"]*)"|AT_FDCWD[^,]*, "([^"]*)")', line)
                if found:
                    calls.append((found[1], os.path.realpath(found[2] or found[3] or found[4])))
        return calls

    def commits(self, calls, name):
        cache = os.path.realpath(os.path.join(CACHE_DIR, "wifiscan_" + name))
        return [i for i, (call, path) in enumerate(calls) if call in ("write", "pwrite64") and path == cache]

    def test_the_notes_removal_is_synced_before_the_commit(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 71)
        out = self.path("out.jsonl")
        name = self.name("note")
        calls = self.traced(["--drain", "--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10",
                             "--output-file", out], "note")
        note, folder = os.path.realpath(self.path(".out.jsonl.ds-host")), os.path.realpath(self.dir.name)
        removals = [i for i, (call, path) in enumerate(calls) if call in ("unlink", "unlinkat") and path == note]
        self.assertEqual(len(removals), 3, "a note for each batch")
        for removal in removals:
            commit = next(i for i in self.commits(calls, name) if i > removal)
            self.assertIn(("fsync", folder), calls[removal:commit], f"the folder synced after call {removal}")

    def test_a_set_aside_batch_is_synced_before_the_commit(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 72)
        os.mkdir(self.path("aside"))
        aside = os.path.realpath(self.path("aside/aside.jsonl"))
        server = ScriptedHttp([("status", 422, {}, "bad row")])
        name = self.name("aside")
        try:
            calls = self.traced(["--drain", "--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10",
                                 "--max-backoff", "50", "--dead-letter-file", aside, "--http", server.url()],
                                "aside")
        finally:
            server.stop()
        record = calls.index(("write", aside))
        commit = next(i for i in self.commits(calls, name) if i > record)
        synced = calls[record:commit]
        self.assertIn(("fsync", aside), synced)
        self.assertIn(("fsync", os.path.dirname(aside)), synced, "the new file's folder")
