"""Runs the README's examples in the order they are written, as a reader would
paste them, and checks what each promises: every command succeeds, every drain
delivers rows, a collector receives what was delivered, a host that runs
until interrupted delivers and then ends on Ctrl-C.

It runs in network and mount namespaces of its own (as root): the examples'
ports are private, and /var/run/ds is a tmpfs, so that their instance names
touch no cache file of this machine. Their /tmp/ paths are moved into a
temporary folder, where build/ names the build under test.
Usage: readme_examples.py [BUILD]   (default: $WIFISCAN_BUILD_DIR)"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from scenario import BUILD, TIMEOUT, wait_until

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../README.md")


def code_blocks(section_lines):
    """The indented blocks of a section, each a list of lines (blank ones kept)."""
    blocks, block = [], None
    for line in section_lines + [""]:
        if line.startswith("    "):
            if block is None:
                block = []
            block.append(line[4:])
        elif line.strip() == "" and block is not None:
            block.append("")
        elif block is not None:
            blocks.append(block)
            block = None
    if block is not None:
        blocks.append(block)
    return [b[:max(i for i, line in enumerate(b) if line) + 1] for b in blocks]


def sections(text):
    found, name = {}, None
    for line in text.splitlines():
        if line.startswith("#"):
            name = line.lstrip("#").strip()
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def examples(text):
    """The examples to run, in order: (section, script)."""
    parts = sections(text)
    runnable = []
    try_it = parts["Try it"]
    after = next(i for i, line in enumerate(try_it) if "to run in this order" in line)
    for block in code_blocks(try_it[after:]):
        example = []
        for line in block + [""]:
            if line:
                example.append(line)
            elif example:
                runnable.append(("Try it", "\n".join(example)))
                example = []
    for block in code_blocks(parts["The configuration file"]):
        runnable.append(("The configuration file", "\n".join(block)))
    for block in code_blocks(parts["Delivering to a collector"]):
        runnable.append(("Delivering to a collector", "\n".join(block)))
    for block in code_blocks(parts["Watching an instance"]):
        commands = [line[2:] for line in block if line.startswith("$ ")]
        runnable.extend(("Watching an instance", command) for command in commands)
    return runnable


def json_rows(path):
    """Rows in the complete JSON lines of an example's standard output."""
    rows = 0
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.endswith("\n") or not line.startswith(("[", "{")):
                continue
            batch = json.loads(line)
            rows += len(batch) if isinstance(batch, list) else 1
    return rows


def delivered(stderr):
    return [int(n) for n in re.findall(r"ds-host: \d+ batch(?:es)?, (\d+) rows? delivered", stderr)]


def run(build):
    work = tempfile.mkdtemp(prefix="readme-")
    os.symlink(os.path.abspath(build), os.path.join(work, "build"))
    os.mkdir(os.path.join(work, "tmp"))
    env = dict(os.environ, PATH=os.path.abspath(build) + ":" + os.environ["PATH"])
    env.pop("XDG_CONFIG_HOME", None)
    left_running = []
    failures = []
    try:
        for number, (section, script) in enumerate(examples(open(README, encoding="utf-8").read()), 1):
            script = script.replace("/tmp/", work + "/tmp/")
            out, err = (os.path.join(work, f"example{number}.{kind}") for kind in ("out", "err"))
            first_line = next(line for line in script.splitlines() if not line.startswith("#"))
            print(f"--- {section}, example {number}: {first_line}", flush=True)
            with open(out, "wb") as o, open(err, "wb") as e:
                proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=work, env=env, stdout=o, stderr=e,
                                        start_new_session=True)
            left_running.append(proc.pid)
            interrupted = "until interrupted" in script
            if interrupted:
                # what a reader sees before pressing Ctrl-C: batches arriving
                wait_until(lambda: json_rows(out) > 0 or proc.poll() is not None, what="rows from " + first_line)
                os.killpg(proc.pid, signal.SIGINT)
            try:
                status = proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                status = "still running"
            stderr = open(err, encoding="utf-8", errors="replace").read()
            sys.stdout.write("".join(stderr.splitlines(True)[-6:]))
            problems = []
            if status != 0 and not (interrupted and status in (0, 130, -signal.SIGINT)):
                problems.append(f"exit status {status}")
            counts = delivered(stderr)
            if "--drain" in script or interrupted:
                if not counts:
                    problems.append("no summary line of ds-host")
                elif 0 in counts:
                    problems.append("a drain delivered no row")
            if "&" in script and "--drain" in script and counts:
                # a collector in the background: it receives what was delivered
                try:
                    wait_until(lambda: json_rows(out) >= sum(counts), what="the collector's rows")
                except AssertionError:
                    problems.append(f"the collector has {json_rows(out)} of {sum(counts)} rows")
            if problems:
                failures.append(f"{section}, example {number} ({first_line}): " + "; ".join(problems))
                print("FAILED: " + "; ".join(problems), flush=True)
    finally:
        for pid in left_running:
            try:
                os.killpg(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(work, ignore_errors=True)
    return failures


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else BUILD
    if os.environ.get("README_EXAMPLES_NAMESPACE") != "1":
        os.makedirs("/run/ds", exist_ok=True)
        env = dict(os.environ, README_EXAMPLES_NAMESPACE="1")
        return subprocess.call(["unshare", "--net", "--mount", sys.executable, os.path.abspath(__file__),
                                build], env=env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/ds"], check=True)
    failures = run(build)
    count = len(examples(open(README, encoding="utf-8").read()))
    if failures:
        print(f"{len(failures)} of {count} README examples failed:\n  " + "\n  ".join(failures))
        return 1
    print(f"all {count} README examples ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
