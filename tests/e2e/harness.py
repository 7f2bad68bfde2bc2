"""What every end-to-end test shares: waiting for an observable event, a host
running in the background whose standard error is read as it comes, and the
test base with its temporary folder, instance names and cache file reads."""

import json
import os
import signal
import subprocess
import tempfile
import threading
import unittest

from collectors import Broker
from scenario import HOST, RUNNER, SIM, TIMEOUT, as_row, cache_last_id, remove_instance_files, wait_until

_serial = 0


def unique_name(base):
    global _serial
    _serial += 1
    return f"e2e{os.getpid()}_{_serial}_{base}"


def sim(*args):
    subprocess.run([*RUNNER, SIM, *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def output_rows(path, complete_only=False):
    """The rows of an output file. complete_only: a last line without its
    newline is a batch still being written, left out (while a host runs)."""
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            if complete_only and not line.endswith("\n"):
                break
            batch = json.loads(line)
            rows.extend(as_row(item) for item in (batch if isinstance(batch, list) else [batch]))
    return rows


class Running:
    """A ds-host in the background. Its standard error is read by a thread as
    it comes, so that a host that logs much never blocks on a full pipe."""

    def __init__(self, args, env=None, stdout=subprocess.DEVNULL, prefix=()):
        self.proc = subprocess.Popen([*prefix, *RUNNER, HOST, *args], stdout=stdout, stderr=subprocess.PIPE,
                                     env=env)
        self.pid = self.proc.pid
        self._chunks = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            with self._lock:
                self._chunks.append(chunk)

    def stderr(self):
        with self._lock:
            return b"".join(self._chunks).decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def wait_for_stderr(self, text, timeout=TIMEOUT):
        """Standard error so far, once it holds text; fails if the host ends first."""
        def said():
            err = self.stderr()
            if text in err:
                return err
            if not self.alive():
                self._reader.join(timeout=10)
                err = self.stderr()
                if text in err:
                    return err
                raise AssertionError(f"ds-host ended (status {self.proc.returncode}) before {text!r}: {err}")
            return None
        return wait_until(said, timeout, lambda: f"no {text!r} from ds-host; so far: {self.stderr()!r}")

    def wait(self, timeout=TIMEOUT):
        """(exit status, all of standard error) once the host ended by itself."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        self._reader.join(timeout=10)
        return self.proc.returncode, self.stderr()

    def stop(self, sig=None, timeout=TIMEOUT):
        """Sends SIGTERM (or sig) and returns what wait() returns."""
        if self.alive():
            self.proc.send_signal(sig or signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()
        self._reader.join(timeout=10)


class HostTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="wifiscan-e2e-")
        self.names = []
        self.running = []

    def tearDown(self):
        for host in self.running:
            host.kill()
        for name in self.names:
            remove_instance_files(name)
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def name(self, base):
        n = unique_name(base)
        self.names.append(n)
        return n

    def host(self, *args, check=True, timeout=TIMEOUT, env=None):
        result = subprocess.run([*RUNNER, HOST, *args], capture_output=True, text=True, timeout=timeout, env=env)
        if check:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def start(self, *args, env=None, stdout=subprocess.DEVNULL, prefix=()):
        """A host in the background, killed at the end of the test if still running;
        prefix: a command that execs it (unshare)."""
        host = Running(args, env=env, stdout=stdout, prefix=prefix)
        self.running.append(host)
        return host

    def write(self, name, text, executable=False):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(text)
        if executable:
            os.chmod(path, 0o755)
        return path

    def confirmed(self, name):
        """The last row ID the instance's cache file holds as confirmed (it must exist)."""
        return cache_last_id(name)

    def wait_for_rows(self, out, count, host=None):
        """The rows of an output file once it holds at least count of them."""
        def enough():
            if host is not None and not host.alive():
                raise AssertionError(f"ds-host ended: {host.stderr()}")
            rows = output_rows(out, complete_only=True)
            return rows if len(rows) >= count else None
        return wait_until(enough, what=lambda: f"{len(output_rows(out, complete_only=True))} of {count} rows in {out}")


class BrokerTest(HostTest):
    """A HostTest with a mosquitto broker of its own (self.broker) and the
    environment that gives a host the broker's password (self.env)."""

    def setUp(self):
        super().setUp()
        self.broker = Broker(self.dir.name)
        self.env = {**os.environ, "DS_MQTT_PASSWORD": Broker.password}

    def tearDown(self):
        self.broker.close()
        super().tearDown()


def certificate_authority(directory):
    """A CA made for the test: (certificate, key)."""
    cert, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=test CA"], check=True, capture_output=True)
    return cert, key


def encrypted_key(key, passphrase):
    """The key encrypted (AES-256) with the passphrase, beside it: its path."""
    encrypted = key + ".aes"
    subprocess.run(["openssl", "pkey", "-in", key, "-out", encrypted, "-aes256", "-passout", f"pass:{passphrase}"],
                   check=True, capture_output=True)
    return encrypted


def issue_certificate(directory, ca, name, ip=None):
    """A certificate the CA signed: (certificate, key); ip: for a server."""
    cert, key, request = (os.path.join(directory, f"{name}.{kind}") for kind in ("pem", "key", "csr"))
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
                    "-subj", f"/CN={ip or name}"], check=True, capture_output=True)
    extensions = os.path.join(directory, f"{name}.ext")
    with open(extensions, "w") as f:
        f.write(f"subjectAltName=IP:{ip}\n" if ip else "extendedKeyUsage=clientAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
                    "-out", cert, "-days", "1", "-extfile", extensions], check=True, capture_output=True)
    return cert, key
