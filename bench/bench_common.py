"""What the benchmarks that run ds-host instances share: the collectors and
helpers of the end-to-end tests (tests/e2e) on the import path, an
instance's files in the cache directory removed, and a wait for a
condition."""

import os
import sys
import time

CACHE_DIR = "/var/run/ds"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))


def forget(name):
    """Removes instance name's cache file, its lock and a half-written copy."""
    for file in (f"wifiscan_{name}", f".wifiscan_{name}.lock", f".wifiscan_{name}.tmp"):
        try:
            os.unlink(os.path.join(CACHE_DIR, file))
        except FileNotFoundError:
            pass


def wait_for(predicate, timeout, what, every=0.005):
    """predicate's first true value, asked every `every` seconds; a
    RuntimeError naming what when there is none within timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not within {timeout:.0f} s")
        time.sleep(every)
