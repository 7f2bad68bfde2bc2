"""The crash-and-writer scenario shared by the end-to-end tests and scripts/soak:
a live writer fills a scan database while ds-host follows it and is killed
with SIGKILL at random moments, then restarted; at the end one drain."""

import json
import os
import random
import select
import signal
import sqlite3
import subprocess
import threading
import time

BUILD = os.environ.get("WIFISCAN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build-native"))
RUNNER = os.environ.get("WIFISCAN_RUNNER", "").split()
HOST = os.path.join(BUILD, "ds-host")
SIM = os.path.join(BUILD, "wifiscan-sim")
CACHE_DIR = "/var/run/ds"

# generous: a loaded 2-core machine, or a whole host under qemu
TIMEOUT = 120


def wait_until(predicate, timeout=TIMEOUT, what="the condition", interval=0.02):
    """predicate()'s first true value; an AssertionError after timeout seconds.
    what may be a callable, asked only then, to tell the state it found."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what() if callable(what) else what}: not within {timeout} s")
        time.sleep(interval)


def remove_instance_files(name):
    """An instance's ID cache file, the temporary file of its replacement, its
    lock file and the note of a batch's parts delivered, or what a test put
    in their place."""
    for file in ("wifiscan_" + name, ".wifiscan_" + name + ".tmp", ".wifiscan_" + name + ".lock",
                 ".wifiscan_" + name + ".cut", ".wifiscan_" + name + ".cut~"):
        path = os.path.join(CACHE_DIR, file)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        except IsADirectoryError:
            os.rmdir(path)


def cache_last_id(name):
    """The last sent ID an instance's ID cache file holds."""
    with open(os.path.join(CACHE_DIR, "wifiscan_" + name), "rb") as f:
        return int.from_bytes(f.read()[8:16], "big")


def db_rows(path, where="1", params=()):
    """(timestamp, mac, host, signal) of the rows, ascending by ID."""
    with sqlite3.connect(path) as db:
        return [tuple(r) for r in db.execute(
            f"SELECT timestamp, mac_address, hostname, signal_str FROM wifi_scanner_data "
            f"WHERE {where} ORDER BY id", params)]


def as_row(item):
    return (item["timestamp"], item.get("mac"), item.get("host"), item["signal"])


def resume_offset(path):
    """Where the next host's first append will start: a killed host leaves a
    note beside the file with the offset of its unconfirmed append, which the
    next host cuts back to; without a note, the end of the last whole line."""
    if not os.path.exists(path):
        return 0
    note = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".ds-host")
    size = os.path.getsize(path)
    try:
        with open(note) as f:
            words = f.read().split()
        st = os.stat(path)
        if len(words) == 4 and words[0] == "pending" and (int(words[2]), int(words[3])) == (st.st_dev, st.st_ino):
            return min(int(words[1]), size)
    except (OSError, ValueError):
        pass
    with open(path, "rb") as f:
        content = f.read()
    return content.rfind(b"\n") + 1


def crash_scenario(workdir, name, rows, kills, wal=False, segments=64, rate=None, hold_ms=0, hold_every=0,
                   seed=2026, min_up=0.05, max_up=0.5):
    """Returns a dict: rows, kills, lost, invented, duplicates, largest_repeat, out_of_order,
    busy_messages (the host's), reader_locked_out (a probe reader's busy failures)."""
    rng = random.Random(seed)
    db = os.path.join(workdir, "scan.db")
    out = os.path.join(workdir, "out.jsonl")
    for path in (db, out):
        if os.path.exists(path):
            os.unlink(path)
    subprocess.run([*RUNNER, SIM, "create", db, "--seed", str(seed), *(["--wal"] if wal else [])],
                   check=True, stdout=subprocess.DEVNULL)
    rate = rate or rows / 8.0
    writer_args = [*RUNNER, SIM, "live", db, "--rate", str(rate), "--rows", str(rows), "--seed", str(seed + 1)]
    if hold_ms:
        writer_args += ["--hold-ms", str(hold_ms), "--hold-every", str(hold_every)]
    writer = subprocess.Popen(writer_args, stderr=subprocess.DEVNULL)
    # a reader with the plug-in's busy time-out, to show how often the writer locks readers out
    probe = {"busy": 0, "stop": False}

    def poll():
        while not probe["stop"]:
            try:
                with sqlite3.connect(db, timeout=1.0) as c:
                    c.execute("SELECT count(*) FROM wifi_scanner_data").fetchone()
            except sqlite3.OperationalError as e:
                probe["busy"] += "locked" in str(e)
            time.sleep(0.1)

    prober = threading.Thread(target=poll, daemon=True)
    prober.start()
    args = [*RUNNER, HOST, "--name", name, "--label", name, "--interval", "20", "-o", f"wifi_db={db}",
            "-o", f"wifi_segments={segments}", "--output-file", out]
    logs = os.path.join(workdir, "host.log")
    boundaries = []
    done_kills = 0
    with open(logs, "ab") as log:
        try:
            while done_kills < kills or writer.poll() is None:
                boundaries.append(resume_offset(out))
                proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log)
                if done_kills < kills:
                    time.sleep(rng.uniform(min_up, max_up))
                    proc.kill()
                    done_kills += 1
                else:
                    writer.wait()
                    proc.terminate()
                proc.wait()
        finally:
            writer.wait(timeout=600)
            probe["stop"] = True
            prober.join()
        boundaries.append(resume_offset(out))
        # the last drain runs once: a failure here is the product's, never retried away
        drained = subprocess.run(args + ["--drain"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        log.write(drained.stderr)
        if drained.returncode != 0:
            raise AssertionError(f"the last drain exited {drained.returncode}: "
                                 f"{drained.stderr.decode(errors='replace')[-2000:]}")
    remove_instance_files(name)
    expected = db_rows(db)
    with open(out, "rb") as f:
        content = f.read()
    content = content[:content.rfind(b"\n") + 1]  # a torn line that no host came back to cut
    runs = []
    for start, end in zip(boundaries, boundaries[1:] + [len(content)]):
        run = []
        for line in content[start:end].splitlines():
            batch = json.loads(line)
            run.extend(as_row(item) for item in (batch if isinstance(batch, list) else [batch]))
        runs.append(run)
    delivered = [r for run in runs for r in run]
    seen, largest_repeat, out_of_order = set(), 0, 0
    for run in runs:
        stamps = [r[0] for r in run]
        out_of_order += stamps != sorted(stamps)
        largest_repeat = max(largest_repeat, sum(1 for r in run if r in seen))
        seen.update(run)
    with open(logs, "rb") as f:
        busy = f.read().count(b"database is locked")
    return {
        "rows": len(expected), "kills": done_kills, "lost": len(set(expected) - set(delivered)),
        "invented": len(set(delivered) - set(expected)), "duplicates": len(delivered) - len(set(delivered)),
        "largest_repeat": largest_repeat, "out_of_order": out_of_order, "busy_messages": busy, "reader_locked_out": probe["busy"],
        "segments": segments,
    }



def stream_crash_scenario(workdir, name, rows, kills, output, segments=32, seed=2027):
    """A live writer, and ds-host delivering to a reader through a FIFO or
    its standard output (a pipe), stopped by SIGKILL or SIGTERM at random
    moments and started again; at the end one drain. After each stop it
    compares what the ID cache file confirms with what the reader received.
    Returns a dict: rows, kills, lost, invented, committed_unread (the most
    confirmed but unread rows after a stop), segments."""
    rng = random.Random(seed)
    db = os.path.join(workdir, "scan.db")
    subprocess.run([*RUNNER, SIM, "create", db, "--seed", str(seed)], check=True, stdout=subprocess.DEVNULL)
    writer = subprocess.Popen([*RUNNER, SIM, "live", db, "--rate", str(rows / 4.0), "--rows", str(rows),
                               "--seed", str(seed + 1)], stderr=subprocess.DEVNULL)
    received = []
    lock = threading.Lock()

    def take(line):
        """A line; after the torn end of a stopped host's write, the batch that follows it."""
        try:
            batch = json.loads(line)
        except ValueError:
            start = line.rfind(b'[{"timestamp"')
            try:
                batch = json.loads(line[start:]) if start > 0 else None
            except ValueError:
                batch = None
            if batch is None:
                return
        with lock:
            received.extend(as_row(item) for item in (batch if isinstance(batch, list) else [batch]))

    def read_lines(fd, quota):
        """Takes lines from fd until quota lines are taken or the writer left.
        It leaves between lines only: what it read, it keeps."""
        pending = b""
        while (quota > 0 or pending) and not stop_reading.is_set():
            if not select.select([fd], [], [], 0.05)[0]:
                continue
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                take(line)
                quota -= 1

    # the reader leaves now and then, after a few batches, and comes back:
    # what it did not read must not count as delivered
    fifo = os.path.join(workdir, "fifo")
    stop_reading = threading.Event()
    reader_rng = random.Random(seed + 2)
    if output == "fifo":
        os.mkfifo(fifo)

        def read_fifo():
            while not stop_reading.is_set():
                fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                try:
                    read_lines(fd, reader_rng.choice([2, 5, 1000000]))
                finally:
                    os.close(fd)
        fifo_reader = threading.Thread(target=read_fifo, daemon=True)
        fifo_reader.start()
    args = [*RUNNER, HOST, "--name", name, "--interval", "20", "-o", f"wifi_db={db}",
            "-o", f"wifi_segments={segments}", "--output-file", fifo if output == "fifo" else "/dev/stdout"]

    log = os.path.join(workdir, "host.log")

    def start(extra=()):
        with open(log, "wb") as err:
            proc = subprocess.Popen([*args, *extra], stdout=subprocess.PIPE if output == "pipe" else subprocess.DEVNULL,
                                    stderr=err)
        reader = None
        if output == "pipe":
            quota = 1000000 if extra else reader_rng.choice([2, 5, 1000000])

            def read_pipe():
                read_lines(proc.stdout.fileno(), quota)
                proc.stdout.close()  # leaves: the host's next write finds no reader
            reader = threading.Thread(target=read_pipe, daemon=True)
            reader.start()
        return proc, reader

    def saved():
        try:
            return cache_last_id(name)
        except FileNotFoundError:  # stopped before its start-up made the file
            return 0

    def highest_id():
        with sqlite3.connect(db) as c:
            return c.execute("SELECT max(id) FROM wifi_scanner_data").fetchone()[0] or 0

    def stop_due(proc, first, wanted):
        """Once the host has confirmed a few more rows, failed (the reader
        left), ended, or caught up with a writer that is done: never at a set time."""
        with open(log, "rb") as f:
            failed = b"failed" in f.read()
        confirmed = saved()
        return (failed or proc.poll() is not None or confirmed >= first + wanted
                or (writer.poll() is not None and confirmed >= highest_id()))

    committed_unread = 0
    done_kills = 0
    try:
        while done_kills < kills:
            first = saved()
            proc, reader = start()
            wanted = rng.randint(0, 100)  # rows
            wait_until(lambda: stop_due(proc, first, wanted), what="the host neither delivered nor failed")
            proc.send_signal(rng.choice([signal.SIGKILL, signal.SIGTERM]))
            proc.wait(timeout=120)
            done_kills += 1
            if reader:
                reader.join(timeout=120)
            confirmed = set(db_rows(db, "id <= ?", (saved(),)))
            with lock:
                got = set(received)
            committed_unread = max(committed_unread, len(confirmed - got))
        writer.wait(timeout=600)
        # the last drain, read to its end (the FIFO's reader comes back within its quota)
        for _ in range(20):
            proc, reader = start(["--drain", "--max-failures", "1000", "--max-backoff", "100"])
            proc.wait(timeout=600)
            if reader:
                reader.join(timeout=120)
            if proc.returncode == 0:
                break
    finally:
        stop_reading.set()
        if writer.poll() is None:
            writer.kill()
        remove_instance_files(name)
    expected = set(db_rows(db))
    with lock:
        got = set(received)
    return {"rows": len(expected), "kills": done_kills, "lost": len(expected - got), "invented": len(got - expected),
            "committed_unread": committed_unread, "segments": segments}


def backoff_attempts(seconds, urls, interval_ms, max_backoff_ms):
    """The most deliveries an instance may attempt while its peer is away
    for that long: each URL of its list once a round, and between rounds
    the back-off's pauses, each at least three quarters of --interval
    doubled up to --max-backoff (the first a whole --interval)."""
    rounds, elapsed, pause = 1, 0.0, interval_ms / 1000
    while True:
        shortest = pause if rounds == 1 else pause * 0.75
        if elapsed + shortest > seconds:
            return rounds * urls
        elapsed += shortest
        rounds += 1
        pause = min(pause * 2, max_backoff_ms / 1000)
