"""Runs the README's examples, then those of docs/reference.md, in the order
they are written, as a reader would paste them from the repository's root, and checks what each promises: every command succeeds, every drain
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


DOCS = os.path.join(os.path.dirname(README), "docs/reference.md")

# What runs, in this order: (file, section, how its blocks are taken).
# "examples": each group of lines between blank ones after the words "to run
# in this order"; "blocks": each indented block; "prompts": each "$ " line.
RUN = [(README, "Try it", "examples"), (README, "Send to your collector", "blocks"),
       (README, "Watching it", "prompts"), (DOCS, "The configuration file", "blocks"),
       (DOCS, "Delivering to a collector", "blocks"), (DOCS, "Watching an instance", "prompts")]


def examples(texts):
    """The examples to run, in order: (section, script). texts: file -> its text."""
    runnable = []
    for path, name, how in RUN:
        part = sections(texts[path])[name]
        if how == "examples":
            after = next(i for i, line in enumerate(part) if "to run in this order" in line)
            for block in code_blocks(part[after:]):
                example = []
                for line in block + [""]:
                    if line:
                        example.append(line)
                    elif example:
                        runnable.append((name, "\n".join(example)))
                        example = []
        elif how == "blocks":
            runnable.extend((name, "\n".join(block)) for block in code_blocks(part))
        else:
            for block in code_blocks(part):
                runnable.extend((name, line[2:]) for line in block if line.startswith("$ "))
    return runnable


def texts():
    return {path: open(path, encoding="utf-8").read() for path in (README, DOCS)}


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


def end_group(pid):
    """Ends an example's process group, and waits until none of it is left."""
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        return

    def gone():
        try:
            os.killpg(pid, 0)
            return False
        except ProcessLookupError:
            return True
    try:
        wait_until(gone, what="the example's processes gone")
    except AssertionError:
        os.killpg(pid, signal.SIGKILL)


def run(build):
    work = tempfile.mkdtemp(prefix="readme-")
    os.symlink(os.path.abspath(build), os.path.join(work, "build"))
    os.mkdir(os.path.join(work, "tmp"))
    # as a reader runs them from the repository's root: build/ is the build, nothing added to PATH
    env = dict(os.environ)
    env.pop("XDG_CONFIG_HOME", None)
    left_running = []
    failures = []
    try:
        for number, (section, script) in enumerate(examples(texts()), 1):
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
            end_group(proc.pid)  # what it left in the background: the next example's ports are free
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
    count = len(examples(texts()))
    if failures:
        print(f"{len(failures)} of {count} README examples failed:\n  " + "\n  ".join(failures))
        return 1
    print(f"all {count} README examples ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
