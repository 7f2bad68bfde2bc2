"""Crash points: ds-host killed at every invocation of every system call that
changes a file, in each phase of an instance's life that writes its files,
and after each kill the same instance drained again. The points come from a
trace of an undisturbed run of the same phase, so that a system call the code
makes anew is swept too. strace kills the host on entering the call: the call
itself never happens, what came before it did."""

import concurrent.futures
import os
import shutil
import subprocess
import json
import unittest

from collectors import ScriptedHttp
from harness import HostTest, output_rows, sim
from scenario import CACHE_DIR, HOST, RUNNER, as_row, db_rows, remove_instance_files

# the calls that create, change, move or remove a file; the names a CPU does
# not have are left out by strace ("?")
FILE_CALLS = ["open", "openat", "creat", "write", "writev", "pwrite64", "pwritev", "fsync", "fdatasync",
              "close", "ftruncate", "ftruncate64", "truncate", "truncate64", "rename", "renameat",
              "renameat2", "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "mkdir",
              "mkdirat", "fchmod", "fchown", "fchown32"]
SEGMENTS = 64
TORN = b'[{"timestamp":17982624'  # the start of a batch a killed host wrote and never confirmed
TORN_RECORD = b'{"time":"2027-01-02T23:0'  # the start of a dead-letter record, torn


def strace_available():
    return not RUNNER and shutil.which("strace") is not None


class Phase:
    """The files of an instance before one run: a database, maybe an output
    file and an ID cache file, maybe a torn tail that a note says is the
    host's own. Each kill point gets a copy of them. refused: the batches go
    to a collector that refuses the first and the third for good, set aside
    in a dead-letter file, which the run makes or which holds aside before."""

    def __init__(self, name, db, out=None, cache=None, torn_at=None, refused=False, aside=None):
        self.name, self.db, self.out, self.cache, self.torn_at = name, db, out, cache, torn_at
        self.refused, self.aside = refused, aside

    def collector(self):
        # two refusals: a file made, then appended to
        refusal = ("status", 422, {}, "bad row")
        return ScriptedHttp([refusal, ("status", 200, {}, ""), refusal]) if self.refused else None

    def args(self, instance, db, out, collector):
        if collector is None:
            return drain_args(instance, db, out)
        return [HOST, "--drain", "--name", instance, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                "--max-backoff", "50", "--dead-letter-file", aside_of(out), "--http", collector.url()]

    def lay_out(self, folder, instance):
        os.makedirs(folder)
        db = os.path.join(folder, "scan.db")
        out = os.path.join(folder, "out.jsonl")
        if self.refused:
            os.mkdir(os.path.join(folder, "aside"))
        if self.aside is not None:
            with open(aside_of(out), "wb") as f:
                f.write(self.aside)
        shutil.copyfile(self.db, db)
        if self.out is not None:
            shutil.copyfile(self.out, out)
        if self.cache is not None:
            with open(os.path.join(CACHE_DIR, "wifiscan_" + instance), "wb") as f:
                f.write(self.cache)
        if self.torn_at is not None:
            st = os.stat(out)
            with open(os.path.join(folder, ".out.jsonl.ds-host"), "w") as f:
                f.write(f"pending {self.torn_at} {st.st_dev} {st.st_ino}\n")
        return db, out


def aside_of(out):
    """The dead-letter file of a phase's run, in a folder of its own."""
    return os.path.join(os.path.dirname(out), "aside", "aside.jsonl")


def set_aside_rows(aside):
    """The rows of the records in a dead-letter file, and how many records;
    a line torn by a kill is none."""
    rows, records = [], 0
    if os.path.exists(aside):
        with open(aside, "rb") as f:
            for line in f.read().split(b"\n"):
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                rows += [as_row(item) for item in record["batch"]]
                records += 1
    return rows, records


def drain_args(instance, db, out):
    return [HOST, "--drain", "--name", instance, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
            "--output-file", out]


def traced_calls(args, trace):
    """How often the undisturbed run made each file-changing call."""
    subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join("?" + c for c in FILE_CALLS), *args],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    with open(trace) as f:
        for line in f:
            call = line.split("(", 1)[0].strip()
            if call in FILE_CALLS:
                counts[call] = counts.get(call, 0) + 1
    return counts


class CrashPoints(HostTest):
    """0 failing kill points: the drain after every kill exits 0, every row
    of the database is in the output at least once, and every line of the
    output parses."""

    def phases(self):
        work = self.path("phases")
        os.mkdir(work)

        def made(name):
            folder = os.path.join(work, name)
            os.mkdir(folder)
            return os.path.join(folder, "scan.db"), os.path.join(folder, "out.jsonl")

        def drained(db, out):
            instance = self.name("template")
            self.host(*drain_args(instance, db, out)[1:])
            with open(os.path.join(CACHE_DIR, "wifiscan_" + instance), "rb") as f:
                return f.read()

        db, _ = made("first")
        sim("create", db, "--rows", 300, "--seed", 41)
        first = Phase("an instance's first run (its cache file created)", db)

        db, out = made("progress")
        sim("create", db, "--rows", 150, "--seed", 42)
        cache = drained(db, out)
        sim("append", db, "--rows", 150, "--seed", 43)
        progress = Phase("a run after earlier progress", db, out, cache)

        db, out = made("replaced")
        sim("create", db, "--rows", 150, "--seed", 44)
        cache = drained(db, out)
        sim("replace", db, "--rows", 300, "--seed", 45)
        replaced = Phase("the first run after the database was replaced (the cache file rewritten)", db, out, cache)

        db, out = made("torn")
        sim("create", db, "--rows", 150, "--seed", 46)
        cache = drained(db, out)
        sim("append", db, "--rows", 150, "--seed", 47)
        torn_at = os.path.getsize(out)
        with open(out, "ab") as f:
            f.write(TORN)
        torn = Phase("a delivery to --output-file (the note, the append, the cut of a torn tail)", db, out, cache,
                     torn_at)
        db, _ = made("refused")
        sim("create", db, "--rows", 300, "--seed", 49)
        refused = Phase("a batch refused for good (the dead-letter file made, the record appended and synced)", db,
                        refused=True)
        db, _ = made("torn_aside")
        sim("create", db, "--rows", 300, "--seed", 50)
        torn_aside = Phase("a batch refused for good, set aside after a torn line", db, refused=True,
                           aside=TORN_RECORD)
        return [first, progress, replaced, torn, refused, torn_aside]

    def point(self, phase, call, when, serial):
        """None when the instance recovers from a kill at this point, else what went wrong."""
        instance = f"{self.names[0]}_{serial}" if self.names else f"point{serial}"
        folder = self.path(f"points/{serial}")
        collector = phase.collector()
        try:
            db, out = phase.lay_out(folder, instance)
            args = phase.args(instance, db, out, collector)
            # no --seccomp-bpf here: with it strace 6.1 traces, but injects nothing
            killed = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                     "-e", f"inject={call}:signal=KILL:when={when}", *args],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if killed.returncode not in (-9, 128 + 9):
                return f"no kill: the host exited {killed.returncode} before its call {call} number {when}"
            again = subprocess.run(args, capture_output=True, text=True)
            if again.returncode != 0:
                return f"the drain after the kill exited {again.returncode}: {again.stderr.strip()[-600:]}"
            if collector is not None:
                return self.set_aside_or_delivered(instance, db, out, collector)
            with open(out, "rb") as f:
                content = f.read()
            if content and not content.endswith(b"\n"):
                return "the output ends in a torn line"
            try:
                delivered = set(output_rows(out))
            except ValueError as e:
                return f"a line of the output does not parse: {e}"
            missing = len(set(db_rows(db)) - delivered)
            return f"{missing} rows of the database are not in the output" if missing else None
        finally:
            if collector is not None:
                collector.stop()
            remove_instance_files(instance)
            shutil.rmtree(folder, ignore_errors=True)

    def set_aside_or_delivered(self, instance, db, out, collector):
        """None when every row reached the collector or the dead-letter file,
        and ds-host status reads the file, else what went wrong. A kill
        during the append may leave a torn line: counted, never a crash."""
        aside = aside_of(out)
        status = subprocess.run([HOST, "status", "--name", instance, "-o", f"wifi_db={db}",
                                 "--dead-letter-file", aside], capture_output=True, text=True)
        if status.returncode != 0 or "set aside" not in status.stdout:
            return f"ds-host status exited {status.returncode}: {(status.stdout + status.stderr).strip()[-600:]}"
        rows, set_aside = set_aside_rows(aside)
        rows = set(rows)
        for body in collector.delivered:
            rows.update(as_row(item) for item in json.loads(body))
        if f"set aside       {set_aside} refused batch" not in status.stdout:
            return f"{set_aside} records in the dead-letter file, ds-host status says: {status.stdout.strip()}"
        missing = len(set(db_rows(db)) - rows)
        return f"{missing} rows of the database neither delivered nor set aside" if missing else None

    @unittest.skipUnless(strace_available(), "needs strace and the build's own CPU")
    def test_every_kill_point_of_every_phase(self):
        self.names.append(self.name("point"))
        phases = self.phases()
        os.mkdir(self.path("points"))
        points = []
        for index, phase in enumerate(phases):
            instance = self.name(f"trace{index}")
            db, out = phase.lay_out(self.path(f"trace{index}"), instance)
            collector = phase.collector()
            try:
                counts = traced_calls(phase.args(instance, db, out, collector), self.path(f"trace{index}.txt"))
            finally:
                if collector is not None:
                    collector.stop()
            if phase.refused:
                self.assertEqual(len(set_aside_rows(aside_of(out))[0]), 2 * SEGMENTS,
                                 "the undisturbed run sets two batches aside")
            self.assertIn("write", counts, f"the trace of {phase.name} saw no write")
            points += [(phase, call, when) for call, n in sorted(counts.items()) for when in range(1, n + 1)]
        workers = max(2, min(16, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            outcomes = list(pool.map(lambda p: (p[1], self.point(*p[0], p[1])), zip(points, range(len(points)))))
        failed = [(phase.name, call, when, why) for (phase, call, when), (_, why) in zip(points, outcomes) if why]
        tried = {phase.name: sum(1 for p in points if p[0] is phase) for phase in phases}
        print(f"\n{self.id()}: kill points per phase: {tried}", flush=True)
        self.assertEqual(failed, [], f"{len(failed)} of {len(points)} kill points fail")


class ShortCacheFile(HostTest):
    """A cache file shorter than its record keeps the plug-in's refusal; the
    host says which file it is and that removing it starts over."""

    def test_refused_as_the_plugin_says_and_the_way_out_named(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 40, "--seed", 48)
        for size in (0, 10):
            with self.subTest(f"{size} bytes"):
                name = self.name(f"short{size}")
                cache = os.path.join(CACHE_DIR, "wifiscan_" + name)
                with open(cache, "wb") as f:
                    f.write(bytes(size))
                out = self.path(f"out{size}.jsonl")
                args = ["--drain", "--name", name, "-o", f"wifi_db={db}", "--output-file", out]
                refused = self.host(*args, check=False)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                way_out = f"cache file {cache} is short ({size} bytes of 16): removing it starts the " \
                          f"instance over, every row delivered again"
                for line in ("error: Failed to read last sent id from file\n",
                             f"error: Failed to read last sent id from file '{cache}'\n",
                             "error: Failed to initialize cache file\n",
                             f"ds-host: instance '{name}': its {way_out}\n",
                             f"ds-host: instance '{name}' could not run: Failed to initialize cache file; "
                             f"{way_out}\n"):
                    self.assertIn(line, refused.stderr)
                self.assertEqual(os.path.getsize(cache), size, "the plug-in never repairs it")
                status = self.host("status", "--name", name, "-o", f"wifi_db={db}", check=False)
                self.assertEqual(status.returncode, 1, status.stderr)
                self.assertIn(way_out, status.stdout)
                os.unlink(cache)
                self.host(*args)
                self.assertEqual(set(output_rows(out)), set(db_rows(db)))


def whole_records(path):
    """The lines of a dead-letter file that are whole records, in order."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    found = []
    for line in lines:
        try:
            json.loads(line)
        except ValueError:
            continue
        found.append(line)
    return found


def killed_at(call, when, args):
    """The exit status of args killed by strace at its call number when."""
    return subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                           "-e", f"inject={call}:signal=KILL:when={when}", *args],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


class UpkeepCrashPoints(HostTest):
    """ds-host start-over and ds-host resend killed at every file-changing
    call: the progress is whole or gone, never short; a dead-letter file
    holds its records as they were or without those delivered, and the next
    resend sends the rest, at most one batch twice."""

    def sweep(self, check, trace_args):
        counts = traced_calls(trace_args, self.path("trace.txt"))
        self.assertIn("unlink" if "start-over" in trace_args else "rename", counts)
        points = [(call, when) for call, n in sorted(counts.items()) for when in range(1, n + 1)]
        workers = max(2, min(16, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            outcomes = list(pool.map(lambda p: check(p[1], *p[0]), zip(points, range(len(points)))))
        failed = [(call, when, why) for (call, when), why in zip(points, outcomes) if why]
        print(f"\n{self.id()}: {len(points)} kill points", flush=True)
        self.assertEqual(failed, [], f"{len(failed)} of {len(points)} kill points fail")

    @unittest.skipUnless(strace_available(), "needs strace and the build's own CPU")
    def test_start_over_killed_anywhere(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 51)
        template = self.name("over")
        self.host(*drain_args(template, db, self.path("template.jsonl"))[1:])
        with open(os.path.join(CACHE_DIR, "wifiscan_" + template), "rb") as f:
            progress = f.read()
        prefix = self.name("overpoint")

        def check(serial, call, when):
            instance = f"{prefix}_{serial}"
            cache = os.path.join(CACHE_DIR, "wifiscan_" + instance)
            out = self.path(f"over{serial}.jsonl")
            try:
                with open(cache, "wb") as f:
                    f.write(progress)
                status = killed_at(call, when, [HOST, "start-over", instance])
                if status not in (-9, 128 + 9):
                    return f"no kill: start-over exited {status} before its call {call} number {when}"
                if os.path.exists(cache):
                    with open(cache, "rb") as f:
                        left = f.read()
                    if left != progress:
                        return f"the cache file holds {left!r}, neither the progress nor nothing"
                again = subprocess.run([HOST, "start-over", instance], capture_output=True, text=True)
                if again.returncode != 0 or os.path.exists(cache):
                    return f"start-over after the kill exited {again.returncode}: {again.stderr.strip()}"
                drained = subprocess.run(drain_args(instance, db, out), capture_output=True, text=True)
                if drained.returncode != 0 or output_rows(out) != db_rows(db):
                    return f"the next run did not deliver every row from the first: {drained.stderr.strip()[-400:]}"
                return None
            finally:
                remove_instance_files(instance)

        trace = self.name("overtrace")
        with open(os.path.join(CACHE_DIR, "wifiscan_" + trace), "wb") as f:
            f.write(progress)
        self.sweep(check, [HOST, "start-over", trace])

    @unittest.skipUnless(strace_available(), "needs strace and the build's own CPU")
    def test_resend_killed_anywhere(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 3 * SEGMENTS, "--seed", 52)
        name = self.name("resend")  # one instance name: the records name it
        aside = self.path("aside.jsonl")
        refusing = ScriptedHttp([("status", 422, {}, "bad row")] * 2)
        try:
            self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "-o", f"wifi_segments={SEGMENTS}",
                      "--dead-letter-file", aside, "--http", refusing.url())
        finally:
            refusing.stop()
        with open(aside, "rb") as f:
            content = f.read()
        original = whole_records(aside)
        self.assertEqual(len(original), 2)
        batch_of = {json.loads(line)["key"]: line[line.index(b'"batch":') + 8:-1].decode() + "\n"
                    for line in original}

        def check(serial, call, when):
            folder = self.path(f"resend{serial}")
            os.mkdir(folder)
            path = os.path.join(folder, "aside.jsonl")
            with open(path, "wb") as f:
                f.write(content)
            first, second = ScriptedHttp(), ScriptedHttp()
            try:
                args = [HOST, "resend", name, "--http", first.url(), "--dead-letter-file", path]
                status = killed_at(call, when, args)
                if status not in (-9, 128 + 9):
                    return f"no kill: resend exited {status} before its call {call} number {when}"
                left = whole_records(path)
                if [line for line in original if line in left] != left:
                    return f"after the kill the file holds records it did not: {left!r}"
                for line in original:
                    key = json.loads(line)["key"]
                    if line not in left and batch_of[key] not in first.delivered:
                        return f"the batch of key {key} was taken out, never delivered"
                again = subprocess.run([HOST, "resend", name, "--http", second.url(), "--dead-letter-file", path],
                                       capture_output=True, text=True)
                if again.returncode != 0 or whole_records(path):
                    return f"the resend after the kill exited {again.returncode}: {again.stderr.strip()[-400:]}"
                sent = first.delivered + second.delivered
                if sorted(set(sent)) != sorted(batch_of.values()):
                    return "not every batch was delivered"
                if len(sent) > len(original) + 1:
                    return f"{len(sent)} deliveries of {len(original)} batches: more than one twice"
                return None
            finally:
                first.stop()
                second.stop()
                shutil.rmtree(folder, ignore_errors=True)

        trace = ScriptedHttp()
        shutil.copyfile(aside, self.path("traced.jsonl"))
        try:
            self.sweep(check, [HOST, "resend", name, "--http", trace.url(), "--dead-letter-file",
                                     self.path("traced.jsonl")])
        finally:
            trace.stop()
