"""Real collectors on 127.0.0.1 for the tests and the benchmarks: an HTTP
server that answers from a script, and a mosquitto broker with a subscriber
that records every message. Each picks a free port and stops with its owner."""

import base64
import gzip
import hashlib
import http.server
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from scenario import wait_until


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(proc, timeout=60):
    """SIGTERM, and SIGKILL when it has not ended within timeout seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_listening(proc, port, what, timeout=None):
    """Until a server process listens on 127.0.0.1:port; its end is a failure."""
    def listening():
        if proc.poll() is not None:
            raise AssertionError(f"{what} ended with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False
    wait_until(listening, **({"timeout": timeout} if timeout else {}), what=f"{what} listening")


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 (a client's connection kept open between requests), and no
    access log on standard error."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def serve_in_background(server):
    """Serves server's requests, each connection in a thread of its own, from
    a thread that does not keep the tests alive; stop with shutdown()."""
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def self_signed_tls(tls_dir, stem, address):
    """A certificate for address made and signed by itself in tls_dir
    (stem + "cert.pem", its key stem + "key.pem"), and a server's TLS
    context with it: (the certificate's path, the context)."""
    cert = os.path.join(tls_dir, stem + "cert.pem")
    key = os.path.join(tls_dir, stem + "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", f"/CN={address}", "-addext", f"subjectAltName=IP:{address}"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return cert, context


class ScriptedHttp:
    """Answers each POST with the next step of a script (then with 200):
    ("status", code, headers, body), ("hang",): no answer, until the client
    closes its connection or the collector is stopped, ("close",), and
    ("stalled body", code): the status line and headers, then a body that
    stops after its first bytes until the collector is stopped. Over TLS,
    tls_max_version (an ssl.TLSVersion) is the highest it offers. max_body:
    a body larger than that as it came is answered 413, taking no step."""

    def __init__(self, script=(), tls_dir=None, client_ca=None, tls_max_version=None, max_body=None):
        self.script = list(script)
        self.max_body = max_body
        self.too_large = 0      # the bodies answered 413 for their size
        self.bodies = []        # every body received, in order (decompressed)
        self.wire_bytes = []    # each body's size as it came
        self.delivered = []     # the bodies answered with 2xx
        self.delivered_headers = []  # the headers of each of them
        self.requests = []      # (client port, headers) of each request
        self.paths = []         # the path of each request
        self.times = []         # when each request arrived (time.monotonic())
        self.head_status = 200  # the answer to a HEAD request
        self.heads = []         # the headers of each HEAD request
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        # readable once the collector stops: what a held request waits on
        self.stopped_r, self.stopped_w = os.pipe()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                with owner.lock:
                    owner.heads.append(dict(self.headers))
                self.send_response(owner.head_status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                arrived = time.monotonic()
                length = int(self.headers.get("Content-Length", 0))
                raw = self.rfile.read(length)
                encoding = self.headers.get("Content-Encoding")
                body = (gzip.decompress(raw) if encoding == "gzip" else
                        subprocess.run(["zstd", "-d", "-c"], input=raw, capture_output=True,
                                       check=True).stdout if encoding == "zstd" else
                        raw).decode()
                with owner.lock:
                    owner.bodies.append(body)
                    owner.wire_bytes.append(len(raw))
                    owner.requests.append((self.client_address[1], dict(self.headers)))
                    owner.paths.append(self.path)
                    owner.times.append(arrived)
                    if owner.max_body is not None and len(raw) > owner.max_body:
                        owner.too_large += 1
                        step = ("status", 413, {}, "<html><head><title>413 Request Entity Too Large</title></head></html>")
                    else:
                        step = owner.script.pop(0) if owner.script else ("status", 200, {}, "")
                if step[0] == "hang":
                    owner.hold(self.connection)
                    self.close_connection = True
                    return
                if step[0] == "stalled body":
                    self.send_response(step[1])
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    self.wfile.write(b"accepted, and more to come")
                    self.wfile.flush()
                    if 200 <= step[1] < 300:
                        with owner.lock:
                            owner.delivered.append(body)
                            owner.delivered_headers.append(dict(self.headers))
                    owner.stopping.wait()
                    self.close_connection = True
                    return
                if step[0] == "close":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                _, code, headers, text = step
                data = text.encode()
                self.send_response(code)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                if 200 <= code < 300:
                    with owner.lock:
                        owner.delivered.append(body)
                        owner.delivered_headers.append(dict(self.headers))

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.scheme = "http"
        if tls_dir:
            self.cert, context = self_signed_tls(tls_dir, "", "127.0.0.1")
            if client_ca:  # only clients with a certificate this CA signed
                context.verify_mode = ssl.CERT_REQUIRED
                context.load_verify_locations(client_ca)
            if tls_max_version:
                context.maximum_version = tls_max_version
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/scan", user_info=""):
        return f"{self.scheme}://{user_info}127.0.0.1:{self.port}{path}"

    def rows(self):
        with self.lock:
            return [item for body in self.delivered for item in json.loads(body)]

    def hold(self, connection):
        """Until the client closes the connection or the collector stops;
        whatever else the client sends is read and dropped."""
        while True:
            ready, _, _ = select.select([connection, self.stopped_r], [], [])
            if self.stopped_r in ready:
                return
            try:
                if not connection.recv(65536):
                    return
            except ssl.SSLWantReadError:
                continue
            except OSError:
                return

    def stop(self):
        if not self.stopping.is_set():
            self.stopping.set()
            os.write(self.stopped_w, b"x")  # never read: every hold sees it
        self.server.shutdown()
        self.server.server_close()


class SilentPeer:
    """A listening socket on 127.0.0.1 that accepts every connection, reads
    what comes and never answers: a collector or broker that hangs. The
    connections stay open until close()."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connected = threading.Event()
        self.connections = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(connection)
            self.connected.set()
            threading.Thread(target=self._swallow, args=(connection,), daemon=True).start()

    @staticmethod
    def _swallow(connection):
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for connection in self.connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                connection.close()


class Broker:
    """mosquitto on a free port with one user, persistent sessions, and a
    subscriber (QoS 1, a persistent session of its own) that writes every
    message it gets to a file."""

    user, password, topic = "router", "s3cret-pw", "wifi/scan"
    probe_topic, probe = "test/probe", "subscribed"

    def __init__(self, workdir, extra=""):
        self.dir = workdir
        self.port = free_port()
        self.passwords = os.path.join(workdir, "passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", self.passwords, self.user, self.password], check=True)
        os.chmod(self.passwords, 0o600)
        self.config = os.path.join(workdir, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\npassword_file {self.passwords}\n"
                    f"persistence true\npersistence_location {workdir}/\nautosave_interval 1\n"
                    # every PUBLISH a client sends is logged: what the host itself sent twice
                    f"log_dest file {workdir}/mosquitto.log\n"
                    "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type debug\n")
            if os.geteuid() == 0:  # else it drops to its own user, who cannot read the test's files
                f.write("user root\n")
            f.write(extra)
        self.received = os.path.join(workdir, "received.txt")
        self.broker = None
        self.subscriber = None
        self.start()
        self.subscribe()

    def start(self):
        self.broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", self.config],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.broker, self.port, "mosquitto")

    def subscribe(self):
        """A subscriber to the topic and to a probe topic; it has subscribed
        once it got the probe, which is published retained beforehand."""
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-u", self.user,
                        "-P", self.password, "-t", self.probe_topic, "-m", self.probe, "-q", "1", "-r"], check=True)
        out = open(self.received, "ab")
        self.subscriber = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-u", self.user, "-P", self.password,
             "-t", self.topic, "-t", self.probe_topic, "-q", "1", "-c", "-i", f"test-subscriber-{self.port}"],
            stdout=out, stderr=subprocess.DEVNULL)
        out.close()
        wait_until(lambda: self._lines().count(self.probe) > 0, what="the subscriber subscribed")

    def log(self):
        try:
            with open(os.path.join(self.dir, "mosquitto.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop_broker(self):
        self.broker.terminate()  # saves the sessions
        self.broker.wait(timeout=10)

    def publishes_from(self, client_id):
        """The PUBLISH packets the broker got from a client, as its log has them
        (complete once the broker has stopped)."""
        try:
            with open(os.path.join(self.dir, "mosquitto.log"), errors="replace") as f:
                return sum(1 for line in f if f"Received PUBLISH from {client_id} " in line)
        except FileNotFoundError:
            return 0

    def url(self, user=True):
        return f"mqtt://{self.user + '@' if user else ''}127.0.0.1:{self.port}/{self.topic}"

    def _lines(self):
        """Complete lines only: the subscriber may be writing the last one."""
        with open(self.received) as f:
            text = f.read()
        return text[:text.rfind("\n") + 1].splitlines()

    def messages(self):
        return [line for line in self._lines() if line.strip() and line != self.probe]

    def rows(self):
        return [item for line in self.messages() for item in json.loads(line)]

    def close(self):
        for proc in (self.subscriber, self.broker):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()


class Rabbit:
    """RabbitMQ with its MQTT plug-in, a plain process on 127.0.0.1 with a
    node, files and ports of its own; one vhost with one user, whose MQTT
    login is VHOST:USER, and an Erlang port mapper of its own (one shared
    with other nodes would be ended by whoever started it). Stopped with its
    owner, by PID."""

    vhost, user, password = "fleet", "router", "s3cret-rq"
    server = "/usr/lib/rabbitmq/bin/rabbitmq-server"

    def __init__(self, workdir):
        self.dir = workdir
        self.port = free_port()
        self.epmd, epmd_port = port_mapper()
        definitions = rabbit_definitions(workdir, self.vhost, self.user, self.password)
        config = os.path.join(workdir, "rabbitmq.conf")
        with open(config, "w") as f:
            f.write(f"listeners.tcp.default = 127.0.0.1:{free_port()}\n"
                    f"mqtt.listeners.tcp.default = 127.0.0.1:{self.port}\nmqtt.allow_anonymous = false\n"
                    f"load_definitions = {definitions}\nlog.console = false\n")
        plugins = os.path.join(workdir, "enabled_plugins")
        with open(plugins, "w") as f:
            f.write("[rabbitmq_mqtt].\n")
        env = {**os.environ, "HOME": workdir, "RABBITMQ_NODENAME": f"e2e{self.port}@localhost",
               "ERL_EPMD_PORT": str(epmd_port), "RUNNING_UNDER_SYSTEMD": "1",  # the PID the node's own
               "ERL_CRASH_DUMP": os.path.join(workdir, "erl_crash.dump"),
               "RABBITMQ_DIST_PORT": str(free_port()), "RABBITMQ_CONFIG_FILE": config,
               "RABBITMQ_MNESIA_BASE": os.path.join(workdir, "mnesia"),
               "RABBITMQ_LOG_BASE": os.path.join(workdir, "log"), "RABBITMQ_ENABLED_PLUGINS_FILE": plugins,
               "RABBITMQ_PID_FILE": os.path.join(workdir, "rabbit.pid")}
        self.proc = subprocess.Popen([self.server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # an Erlang node's start takes long under an emulator or on 2 cores
            wait_listening(self.proc, self.port, "rabbitmq-server's MQTT listener", timeout=300)
        except BaseException:
            self.close()  # its owner has nothing to close
            raise

    def login(self):
        return f"{self.vhost}:{self.user}"

    def close(self):
        end_process(self.proc)
        end_process(self.epmd, timeout=10)


class TokenEndpoint:
    """An OAuth2 token endpoint of the client-credentials grant for one client:
    it checks the client's HTTP Basic credentials (form-decoded) and the form,
    and issues tokens "tok-N" that expire after lifetime seconds (None: no
    expires_in) or after uses requests, or once revoked; check() is what a
    collector asks of a token. down: every token request answered 503, or
    with "close" the connection closed without an answer."""

    def __init__(self, client_id, secret, lifetime=None, uses=None, address="127.0.0.2", tls_dir=None,
                 grace=0.0):
        self.client_id, self.secret = client_id, secret
        self.lifetime, self.uses, self.grace = lifetime, uses, grace
        self.tokens = {}       # token: {"issued": monotonic time, "uses": left, "revoked": bool}
        self.issued = []       # the tokens in the order issued
        self.requests = []     # (headers, form fields, answer status) of each token request
        self.refused = 0       # token requests answered with an error
        self.down = False
        self.lock = threading.Lock()
        owner = self

        class Handler(QuietHandler):
            def answer(self, code, document, headers=()):
                data = json.dumps(document).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Cache-Control", "no-store")
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
                code, document = owner._issue(self.headers, form)
                with owner.lock:
                    owner.requests.append((dict(self.headers), form, code))
                    if code != 200:
                        owner.refused += 1
                if code is None:  # down: the connection closed without an answer
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                self.answer(code, document)

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.scheme = "http"
        if tls_dir:
            self.cert, context = self_signed_tls(tls_dir, "token-", address)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.address, self.port = self.server.server_address[:2]
        self.thread = serve_in_background(self.server)

    def url(self):
        return f"{self.scheme}://{self.address}:{self.port}/token"

    def _issue(self, headers, form):
        if self.down == "close":
            return None, None
        if self.down:
            return 503, {"error": "temporarily_unavailable"}
        authorization = headers.get("Authorization", "")
        try:
            user, _, password = base64.b64decode(authorization.split(" ", 1)[1]).decode().partition(":")
            client = (urllib.parse.unquote_plus(user), urllib.parse.unquote_plus(password))
        except (IndexError, ValueError):
            client = None
        if not authorization.startswith("Basic ") or client != (self.client_id, self.secret):
            return 401, {"error": "invalid_client", "error_description": "unknown client"}
        if (form.get("grant_type") != "client_credentials" or
                headers.get("Content-Type") != "application/x-www-form-urlencoded"):
            return 400, {"error": "unsupported_grant_type"}
        with self.lock:
            token = f"tok-{len(self.issued) + 1}"
            self.issued.append(token)
            self.tokens[token] = {"issued": time.monotonic(), "uses": self.uses, "revoked": False}
        document = {"access_token": token, "token_type": "Bearer"}
        if self.lifetime is not None:
            document["expires_in"] = self.lifetime
        return 200, document

    def check(self, token):
        """"valid" (and one use counted), or why not: "unknown", "revoked",
        "used up", "expired" (its lifetime and the grace past)."""
        with self.lock:
            state = self.tokens.get(token)
            if state is None:
                return "unknown"
            if state["revoked"]:
                return "revoked"
            if state["uses"] is not None and state["uses"] <= 0:
                return "used up"
            if self.lifetime is not None and time.monotonic() > state["issued"] + self.lifetime + self.grace:
                return "expired"
            if state["uses"] is not None:
                state["uses"] -= 1
            return "valid"

    def revoke_all(self):
        with self.lock:
            for state in self.tokens.values():
                state["revoked"] = True

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class BearerCollector:
    """A collector that takes a POST only with a bearer token its check (a
    TokenEndpoint's, or any function of the token) finds "valid", else answers
    401. Each request is recorded as (token, verdict, body); on_request, if
    set, is called with the verdict and the body before the answer (a test
    rotating a header file between the deliveries it sees)."""

    def __init__(self, check, address="127.0.0.3", header="Authorization"):
        self.check, self.header = check, header
        self.requests = []   # (token, verdict, body) of each POST
        self.headers = []    # the headers of each POST
        self.heads = []      # (token, verdict) of each HEAD
        self.delivered = []  # the bodies taken
        self.on_request = None
        self.lock = threading.Lock()
        owner = self

        class Handler(QuietHandler):
            def token(self):
                value = self.headers.get(owner.header, "")
                return value[7:] if value.startswith("Bearer ") else None

            def answer(self, code, text=b""):
                self.send_response(code)
                if code == 401:
                    self.send_header("WWW-Authenticate", 'Bearer error="invalid_token"')
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def do_HEAD(self):
                token = self.token()
                verdict = owner.check(token) if token else "none"
                with owner.lock:
                    owner.heads.append((token, verdict))
                self.send_response(200 if verdict == "valid" else 401)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                token = self.token()
                verdict = owner.check(token) if token else "none"
                with owner.lock:
                    owner.requests.append((token, verdict, body))
                    owner.headers.append(dict(self.headers))
                    if verdict == "valid":
                        owner.delivered.append(body)
                if owner.on_request:
                    owner.on_request(verdict, body)
                self.answer(200 if verdict == "valid" else 401, b"" if verdict == "valid" else b"invalid token")

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.address, self.port = self.server.server_address[:2]
        self.thread = serve_in_background(self.server)

    def url(self, path="/scan"):
        return f"http://{self.address}:{self.port}{path}"

    def rows(self):
        with self.lock:
            return [item for body in self.delivered for item in json.loads(body)]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


E2E_DIR = os.path.dirname(os.path.abspath(__file__))
RECORDER = os.path.join(E2E_DIR, "mqtt_recorder.py")
HTTP_RECORDER = os.path.join(E2E_DIR, "http_recorder.py")


def tier_addresses(count=3):
    """Loopback addresses of the process's own (127.A.B.2 and on, A.B from
    its PID): the tiers of tests that run side by side never share an
    address, so that a port one picked as free cannot be another's."""
    pid = os.getpid()
    return [f"127.{1 + pid // 250 % 250}.{pid % 250}.{2 + i}" for i in range(count)]


def reachable(address, port, prefix=()):
    """A TCP connect to address:port succeeds (from within prefix, a command
    that runs another in a network namespace)."""
    if not prefix:
        try:
            with socket.create_connection((address, port), timeout=1):
                return True
        except OSError:
            return False
    probe = [*prefix, sys.executable, "-c", f"import socket; socket.create_connection(('{address}', {port}), 1)"]
    return subprocess.run(probe, capture_output=True).returncode == 0


class Cluster:
    """Three nodes of a collector tier, each a plain process with an address,
    ports and folder of its own; every process is ended by its PID. prefix:
    a command that runs each in another network namespace (scripts/fleet)."""

    def __init__(self, workdir, addresses, prefix=()):
        self.dir = workdir
        self.addresses = list(addresses or tier_addresses())
        self.prefix = list(prefix)
        self.procs = [None] * len(self.addresses)
        self.paused = set()

    def command(self, index):
        raise NotImplementedError

    def started(self, *steps):
        """The tier's first start; what did start is ended when a step fails
        (the owner has no tier to close then)."""
        try:
            for step in steps:
                step()
        except BaseException:
            self.close()
            raise

    def environment(self, index):
        return None

    def client_port(self, index):
        raise NotImplementedError

    def start(self, index, wait=True):
        log = open(os.path.join(self.dir, f"node{index}.log"), "ab")
        self.procs[index] = subprocess.Popen([*self.prefix, *self.command(index)], env=self.environment(index),
                                             stdout=log, stderr=subprocess.STDOUT)
        log.close()
        if wait:
            self.wait_listening(index)

    def wait_listening(self, index, timeout=300):
        def listening():
            proc = self.procs[index]
            if proc.poll() is not None:
                raise AssertionError(f"node {index} ended with status {proc.returncode}: {self.log(index)[-2000:]}")
            return reachable(self.addresses[index], self.client_port(index), self.prefix)
        wait_until(listening, timeout=timeout, what=f"node {index} listening", interval=0.1)

    def start_all(self):
        for index in range(len(self.addresses)):
            self.start(index, wait=False)
        for index in range(len(self.addresses)):
            self.wait_listening(index)

    def kill(self, index):
        """SIGKILL: the node gone at once, nothing saved."""
        self.procs[index].kill()
        self.procs[index].wait()

    def stop(self, index):
        """SIGTERM: the node's own orderly stop."""
        self.resume(index)
        end_process(self.procs[index])

    def stop_all(self):
        for index in range(len(self.addresses)):
            self.resume(index)
            self.procs[index].terminate()
        for index in range(len(self.addresses)):
            end_process(self.procs[index])

    def pause(self, index):
        self.procs[index].send_signal(signal.SIGSTOP)
        self.paused.add(index)

    def resume(self, index):
        if index in self.paused:
            self.procs[index].send_signal(signal.SIGCONT)
            self.paused.discard(index)

    def log(self, index):
        try:
            with open(os.path.join(self.dir, f"node{index}.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for index, proc in enumerate(self.procs):
            if proc:
                self.resume(index)
                if proc.poll() is None:
                    proc.kill()
                proc.wait()


class MqttCluster(Cluster):
    """A broker cluster whose MQTT listeners the routers list, and a
    recording subscriber (mqtt_recorder.py) of its own that moves from node
    to node."""

    user = password = None

    def urls(self, topic):
        login = f"{self.login().replace(':', '%3A')}@" if self.login() else ""  # VHOST:USER
        return [f"mqtt://{login}{address}:{self.client_port(i)}/{topic}" for i, address in enumerate(self.addresses)]

    def login(self):
        return None

    def works(self, index):
        """A message published with QoS 1 at the node is acknowledged: its
        MQTT side works (a node that listens may not yet, or not at all: a
        RabbitMQ vhost that did not come up on it)."""
        login = ["-u", self.login(), "-P", self.password] if self.login() else []
        try:
            probe = subprocess.run([*self.prefix, "mosquitto_pub", "-h", self.addresses[index], "-p",
                                    str(self.client_port(index)), "-V", "mqttv311", "-q", "1", "-i",
                                    f"probe{os.getpid()}n{index}", "-t", "probe/up", "-m", "up", *login],
                                   capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            return False
        return probe.returncode == 0

    def start(self, index, wait=True):
        super().start(index, wait)
        if wait:
            self.wait_working(index)

    def start_all(self):
        super().start_all()
        for index in range(len(self.addresses)):
            self.wait_working(index)

    def wait_working(self, index, timeout=300):
        def working():
            proc = self.procs[index]
            if proc.poll() is not None:
                raise AssertionError(f"node {index} ended with status {proc.returncode}: {self.log(index)[-2000:]}")
            return self.works(index)
        wait_until(working, timeout=timeout, interval=0.2,
                   what=lambda: f"node {index} taking a message: {self.log(index)[-2000:]}")

    def subscribe(self, topic, received, events, client_id="fleet-collector"):
        """The recorder, subscribed (it has said so in events)."""
        env = {**os.environ, **({"RECORDER_PASSWORD": self.password} if self.password else {})}
        servers = [arg for i, address in enumerate(self.addresses)
                   for arg in ("--server", f"{address}:{self.client_port(i)}")]
        self.subscriber = subprocess.Popen(
            [*self.prefix, sys.executable, RECORDER, *servers, "--client-id", client_id, "--topic", topic,
             "--out", received, "--events", events, *(["--user", self.login()] if self.login() else [])],
            env=env, stdout=subprocess.DEVNULL, stderr=open(events + ".err", "ab"))

        def subscribed():
            if self.subscriber.poll() is not None:
                raise AssertionError(f"the recorder ended: {open(events + '.err').read()}")
            return os.path.exists(events) and "subscribed " in open(events).read()
        wait_until(subscribed, timeout=300, what="the recorder subscribed", interval=0.1)
        return self.subscriber

    def close(self):
        subscriber = getattr(self, "subscriber", None)
        if subscriber:
            end_process(subscriber, timeout=10)
        super().close()


class NatsCluster(MqttCluster):
    """nats-server nodes joined in one cluster, with JetStream (which MQTT
    needs; a node without a server_name does not start) and the MQTT
    gateway; the gateway's streams kept on all three nodes
    (stream_replicas), so that a session and its messages outlive a node."""

    def __init__(self, workdir, addresses=None, prefix=(), mqtt_port=None):
        super().__init__(workdir, addresses, prefix)
        self.mqtt_ports = [mqtt_port or free_port() for _ in self.addresses]
        self.route_ports = [free_port() for _ in self.addresses]
        self.client_ports = [free_port() for _ in self.addresses]
        routes = ", ".join(f"nats-route://{a}:{p}" for a, p in zip(self.addresses, self.route_ports))
        self.configs = []
        for index, address in enumerate(self.addresses):
            store = os.path.join(workdir, f"nats{index}")
            os.makedirs(store, exist_ok=True)
            config = os.path.join(workdir, f"nats{index}.conf")
            with open(config, "w") as f:
                f.write(f"server_name: node{index}\nlisten: {address}:{self.client_ports[index]}\n"
                        f"jetstream {{ store_dir: \"{store}\" }}\n"
                        f"cluster {{ name: fleet\n  listen: {address}:{self.route_ports[index]}\n"
                        f"  routes: [{routes}] }}\n"
                        f"mqtt {{ listen: {address}:{self.mqtt_ports[index]}\n  stream_replicas: 3 }}\n"
                        # a hung peer noticed in seconds, not after the default two minutes
                        "ping_interval: \"2s\"\nping_max: 2\n")
            self.configs.append(config)
        self.started(self.start_all)

    def command(self, index):
        return [shutil.which("nats-server") or "/usr/sbin/nats-server", "-c", self.configs[index]]

    def client_port(self, index):
        return self.mqtt_ports[index]


class RabbitCluster(MqttCluster):
    """RabbitMQ nodes with the MQTT plug-in, joined in one cluster at their
    first start (peer discovery from a list of the nodes; one Erlang cookie
    and an Erlang port mapper of the cluster's own), a user with
    permissions on a vhost (MQTT login VHOST:USER), and the subscribers'
    queues quorum queues, kept on every node."""

    server = Rabbit.server
    vhost, user, password = Rabbit.vhost, Rabbit.user, Rabbit.password

    def __init__(self, workdir, addresses=None, prefix=(), mqtt_port=None):
        super().__init__(workdir, addresses, prefix)
        self.mqtt_ports = [mqtt_port or free_port() for _ in self.addresses]
        self.epmd, self.epmd_port = port_mapper(self.prefix)
        self.homes = []
        tag = self.epmd_port
        self.nodes = [f"fleet{tag}n{index}@localhost" for index in range(len(self.addresses))]
        definitions = rabbit_definitions(workdir, self.vhost, self.user, self.password)
        cookie = base64.b32encode(os.urandom(15)).decode()
        self.configs = []
        for index, address in enumerate(self.addresses):
            home = os.path.join(workdir, f"rabbit{index}")
            os.makedirs(home, exist_ok=True)
            cookie_file = os.path.join(home, ".erlang.cookie")
            with open(cookie_file, "w") as f:
                f.write(cookie)
            os.chmod(cookie_file, 0o400)
            config = os.path.join(home, "rabbitmq.conf")
            with open(config, "w") as f:
                f.write(f"listeners.tcp.default = {address}:{free_port()}\n"
                        f"mqtt.listeners.tcp.default = {address}:{self.mqtt_ports[index]}\n"
                        "mqtt.allow_anonymous = false\nmqtt.durable_queue_type = quorum\n"
                        f"load_definitions = {definitions}\nlog.console = false\n"
                        "cluster_formation.peer_discovery_backend = classic_config\n" +
                        "".join(f"cluster_formation.classic_config.nodes.{i + 1} = {node}\n"
                                for i, node in enumerate(self.nodes)))
            with open(os.path.join(home, "enabled_plugins"), "w") as f:
                f.write("[rabbitmq_mqtt].\n")
            self.homes.append(home)
            self.configs.append(config)
        self.dist_ports = [free_port() for _ in self.addresses]
        # the first start one node after the other, each joining those up: started
        # together, the nodes may form a cluster with the vhost or the MQTT
        # client-ID registry down on one of them ("vhost 'fleet' is down",
        # "cannot accept connection ... unavailable component")
        self.started(*[lambda index=index: self.start(index) for index in range(len(self.addresses))])

    def command(self, index):
        return [self.server]

    def environment(self, index):
        home = self.homes[index]
        # RUNNING_UNDER_SYSTEMD: the script execs the Erlang VM, so that the PID is the node's own
        return {**os.environ, "HOME": home, "RABBITMQ_NODENAME": self.nodes[index], "RUNNING_UNDER_SYSTEMD": "1",
                "ERL_EPMD_PORT": str(self.epmd_port), "RABBITMQ_DIST_PORT": str(self.dist_ports[index]),
                "ERL_CRASH_DUMP": os.path.join(home, "erl_crash.dump"),
                "RABBITMQ_CONFIG_FILE": self.configs[index], "RABBITMQ_MNESIA_BASE": os.path.join(home, "mnesia"),
                "RABBITMQ_LOG_BASE": os.path.join(home, "log"),
                "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(home, "enabled_plugins"),
                "RABBITMQ_PID_FILE": os.path.join(home, "rabbit.pid"),
                # a hung node noticed after 10 s, not the Erlang default of 60 (to 75)
                "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS": "-kernel net_ticktime 10"}

    def client_port(self, index):
        return self.mqtt_ports[index]

    def login(self):
        return f"{self.vhost}:{self.user}"

    def works(self, index):
        """As for any broker; and a vhost that did not come up on the node
        (a cluster that formed while the definitions loaded may leave it
        down on one node: "vhost 'fleet' is down") is restarted there."""
        if super().works(index):
            return True
        if f"vhost '{self.vhost}' is down" in self.log_tail(index):
            env = self.environment(index)
            subprocess.run([*self.prefix, os.path.join(os.path.dirname(self.server), "rabbitmqctl"), "-n",
                            self.nodes[index], "restart_vhost", "--vhost", self.vhost], env=env,
                           capture_output=True, timeout=120)
        return False

    def log_tail(self, index, size=65536):
        path = os.path.join(self.homes[index], "log", f"{self.nodes[index]}.log")
        try:
            with open(path, "rb") as f:
                f.seek(max(0, os.path.getsize(path) - size))
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def log(self, index):
        logs = os.path.join(self.homes[index], "log")
        text = super().log(index)
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
        return text

    def close(self):
        super().close()
        end_process(self.epmd, timeout=10)


class HttpTier(Cluster):
    """HTTP collectors (http_recorder.py, each writing a body before it
    answers) behind one haproxy, which retries a connect that failed on
    another collector (retries, option redispatch) and checks each one's
    health, so that a dead or hung collector is taken out of the round."""

    def __init__(self, workdir, addresses=None, prefix=(),
                 front=(None, None), collector_port=None, server_timeout_ms=4000, late_flag=None,
                 late_s=0):
        super().__init__(workdir, addresses, prefix)
        self.received = [os.path.join(workdir, f"received{i}.txt") for i in range(len(self.addresses))]
        self.collector_ports = [collector_port or free_port() for _ in self.addresses]
        self.front = (front[0] or tier_addresses(len(self.addresses) + 1)[-1], front[1] or free_port())
        self.late_flag = late_flag or os.path.join(workdir, "late")
        self.late_s = late_s
        self.config = os.path.join(workdir, "haproxy.cfg")
        with open(self.config, "w") as f:
            f.write(haproxy_config(self.front, zip(self.addresses, self.collector_ports), server_timeout_ms))
        self.haproxy = None
        self.started(self.start_all, self.start_balancer)

    def command(self, index):
        return [sys.executable, HTTP_RECORDER, self.addresses[index], str(self.collector_ports[index]),
                self.received[index], self.late_flag, str(self.late_s)]

    def client_port(self, index):
        return self.collector_ports[index]

    def start_balancer(self):
        log = open(os.path.join(self.dir, "haproxy.log"), "ab")
        self.haproxy = subprocess.Popen([*self.prefix, shutil.which("haproxy") or "/usr/sbin/haproxy", "-db", "-f",
                                         self.config], stdout=log, stderr=subprocess.STDOUT)
        log.close()
        wait_until(lambda: self.haproxy.poll() is None and reachable(*self.front, self.prefix),
                   what="haproxy listening", interval=0.1)

    def stop_balancer(self):
        end_process(self.haproxy, timeout=10)

    def url(self, path):
        return f"http://{self.front[0]}:{self.front[1]}/{path}"

    def close(self):
        if self.haproxy:
            end_process(self.haproxy, timeout=10)
        super().close()


def haproxy_config(front, servers, server_timeout_ms):
    """A connect that fails is retried on another server (POSTs are never
    sent twice by haproxy itself); a server is out after two failed checks
    a second apart; an answer is awaited server_timeout_ms, which is to be
    shorter than the routers' delivery time-out."""
    lines = ["global", "  maxconn 4096", "defaults", "  mode http", "  timeout connect 1s", "  timeout client 30s",
             f"  timeout server {server_timeout_ms}ms", "  timeout check 1s", "  retries 3", "  option redispatch",
             "frontend collectors", f"  bind {front[0]}:{front[1]}", "  default_backend collector",
             "backend collector", "  balance roundrobin", "  option httpchk GET /health"]
    lines += [f"  server c{i} {address}:{port} check inter 1s fall 2 rise 1" for i, (address, port) in
              enumerate(servers)]
    return "\n".join(lines) + "\n"


def port_mapper(prefix=()):
    """An Erlang port mapper of the caller's own on 127.0.0.1 (its nodes
    are given its port in ERL_EPMD_PORT): (process, port)."""
    port = free_port()
    epmd = subprocess.Popen([*prefix, shutil.which("epmd") or "/usr/bin/epmd", "-port", str(port), "-address",
                             "127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listening():
        if epmd.poll() is not None:
            raise AssertionError(f"epmd ended with status {epmd.returncode}")
        return reachable("127.0.0.1", port, prefix)
    wait_until(listening, what="epmd listening", interval=0.05)
    return epmd, port


def rabbit_definitions(workdir, vhost, user, password):
    """A definitions file with one user and its permissions on one vhost."""
    salt = os.urandom(4)
    digest = base64.b64encode(salt + hashlib.sha256(salt + password.encode()).digest()).decode()
    definitions = os.path.join(workdir, "definitions.json")
    with open(definitions, "w") as f:
        json.dump({"users": [{"name": user, "password_hash": digest, "tags": "",
                              "hashing_algorithm": "rabbit_password_hashing_sha256"}],
                   "vhosts": [{"name": vhost}],
                   "permissions": [{"user": user, "vhost": vhost, "configure": ".*",
                                    "write": ".*", "read": ".*"}]}, f)
    return definitions
