"""End-to-end --mqtt against a real broker."""

import json
import os
import random
import re
import resource
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from collectors import Broker, ScriptedHttp, free_port
from harness import BrokerTest, HostTest, TIMEOUT, certificate_authority, encrypted_key, issue_certificate, sim, wait_until
from scenario import CACHE_DIR, HOST, RUNNER, SIM, as_row, db_rows


class MqttCollector(BrokerTest):
    """--mqtt against a mosquitto broker started here, and a subscriber."""

    def wait_for(self, count):
        """The rows the subscriber received, once there are at least count."""
        return wait_until(lambda: (lambda rows: rows if len(rows) >= count else None)(self.broker.rows()),
                          what=lambda: f"{len(self.broker.rows())} of {count} rows at the subscriber")

    def test_every_row_in_order(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 1000, "--seed", 32)
        self.host("--drain", "--name", self.name("mqtt"), "-o", f"wifi_db={db}", "-o", "wifi_segments=64",
                  "--mqtt", self.broker.url(), env=self.env)
        rows = [as_row(r) for r in self.wait_for(1000)]
        self.assertEqual(rows, db_rows(db))

    def test_broker_stopped_and_started_again(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 300, "--seed", 33)
        name = self.name("restart")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "50",
                          "--max-backoff", "200", "--delivery-timeout", "1000", "--mqtt", self.broker.url(),
                          env=self.env)
        wait_until(lambda: os.path.exists(os.path.join(CACHE_DIR, "wifiscan_" + name)) and self.confirmed(name) == 300,
                   what="the first 300 rows confirmed")
        # the subscriber has them too: what the broker still held for it would
        # come again from its saved session, a repeat that is no host's
        first = set(db_rows(db))
        wait_until(lambda: set(map(as_row, self.broker.rows())) >= first, what="the first 300 rows at the subscriber")
        # the outage is in place before the rows the host delivers next exist
        self.broker.stop_broker()
        sim("append", db, "--rows", 200, "--seed", 40)
        host.wait_for_stderr(f"delivery to mqtt://127.0.0.1:{self.broker.port}/wifi/scan failed")
        self.broker.start()
        expected = db_rows(db)
        wait_until(lambda: set(map(as_row, self.broker.rows())) >= set(expected), what="rows missing after the outage")
        wait_until(lambda: self.confirmed(name) == 500, what="the last rows confirmed")
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        rows = [as_row(r) for r in self.broker.rows()]
        self.assertEqual(set(rows), set(expected), "nothing lost, nothing invented")
        summary = re.search(r"\d+ batches, 500 rows delivered, ([1-9]\d*) deliver(?:y|ies) failed", err)
        self.assertIsNotNone(summary, err)
        # only a batch in flight when a delivery failed may be sent twice: at most one per failed
        # attempt (the first, cut by the outage; then one per acknowledgement that a loaded machine
        # made late). Counted as the broker got them from the host: what the broker sends its
        # subscriber again from its saved session is no repeat of the host's.
        failed = int(summary.group(1))
        self.broker.stop_broker()
        batches = len(set(self.broker.messages()))
        self.assertLessEqual(self.broker.publishes_from(f"ds-host-{socket.gethostname()}-{name}") - batches, failed,
                             "repeats beyond the batches in flight")
        self.assertNotIn("router@", err, "shown without user-info")
        # a broker's restart is no takeover: said as a close, plainly
        self.assertNotIn("another client", err)
        self.assertNotIn("client ID", err)
        self.assertRegex(err, rf"ds-host: {re.escape(self.broker.url(user=False))}: "
                              r"the broker closed the connection(: Server shutting down)?\n")

    def test_killed_ten_times_during_live_writes(self):
        db = self.path("scan.db")
        sim("create", db, "--seed", 34)
        writer = subprocess.Popen([*RUNNER, SIM, "live", db, "--rate", "400", "--rows", "2000", "--seed", "35"],
                                  stderr=subprocess.DEVNULL)
        name = self.name("killed")
        args = ["--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=32", "--interval", "20",
                "--mqtt", self.broker.url()]
        rng = random.Random(36)
        for _ in range(10):
            proc = subprocess.Popen([*RUNNER, HOST, *args], stderr=subprocess.DEVNULL, env=self.env)
            time.sleep(rng.uniform(0.1, 0.4))
            proc.kill()
            proc.wait()
        writer.wait(timeout=120)
        self.host("--drain", *args, env=self.env)
        expected = db_rows(db)
        wait_until(lambda: set(map(as_row, self.broker.rows())) >= set(expected), what="rows missing")
        rows = [as_row(r) for r in self.broker.rows()]
        self.assertEqual(set(rows), set(expected), "every row at least once, nothing invented")
        repeats = len(rows) - len(set(rows))
        self.assertLessEqual(repeats, 10 * 32, "repeats within one batch per kill")

    def test_wrong_password(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 50, "--seed", 37)
        name = self.name("badpw")
        result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "--max-failures", "2",
                           "--interval", "10", "--mqtt", self.broker.url(), check=False,
                           env={**os.environ, "DS_MQTT_PASSWORD": "wrong"})
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the broker refused the connection: Not authorized", result.stderr)
        self.assertNotIn("wrong", result.stderr.replace("went wrong", ""))
        self.assertEqual(self.confirmed(name), 0, "nothing committed")
        self.assertEqual(self.broker.messages(), [])

    def test_password_file_and_no_password_in_the_url(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 38)
        password_file = self.path("pw")
        with open(password_file, "w") as f:
            f.write(Broker.password + "\n")
        self.host("--drain", "--name", self.name("pwfile"), "-o", f"wifi_db={db}", "-o", "wifi_segments=20",
                  "--mqtt", self.broker.url(), "--mqtt-password-file", password_file, env=dict(os.environ))
        self.assertEqual(len(self.wait_for(20)), 20)
        refused = self.host("--drain", "-o", f"wifi_db={db}", "--mqtt",
                            f"mqtt://router:{Broker.password}@127.0.0.1:{self.broker.port}/t", check=False,
                            env=self.env)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("a password in the URL would show in process lists", refused.stderr)
        self.assertNotIn(Broker.password, refused.stderr)

    def test_idle_connection_is_kept_alive(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 41)
        name = self.name("idle")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "50",
                          "--mqtt-keepalive", "5", "--mqtt", self.broker.url(), env=self.env)
        self.wait_for(20)
        # idle past 1.5 times the keepalive, when a broker drops a silent client: two pings answered
        client = f"ds-host-{socket.gethostname()}-{name}"
        wait_until(lambda: self.broker.log().count(f"Received PINGREQ from {client}") >= 2, timeout=TIMEOUT,
                   what="two keepalive pings")
        sim("append", db, "--rows", 10, "--seed", 42)
        self.wait_for(30)
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        self.assertIn(" 0 deliveries failed", err)
        self.assertNotIn("error:", err)
        log = self.broker.log()
        self.assertNotIn(f"Client {client} has exceeded timeout", log)
        self.assertEqual(log.count(f"as {client} "), 1, "one connection for the host's life")
        self.assertEqual(len(self.broker.messages()), 3, "each batch once")

    def test_paused_broker_each_batch_at_most_once_per_attempt(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 10, "--seed", 43)
        name = self.name("paused")
        host = self.start("--name", name, "-o", f"wifi_db={db}", "-o", "wifi_segments=10", "--interval", "50",
                          "--max-backoff", "300", "--delivery-timeout", "1000", "--connect-timeout", "500",
                          "--mqtt", self.broker.url(), env=self.env)
        self.wait_for(10)
        os.kill(self.broker.broker.pid, signal.SIGSTOP)  # the pause is in place before the next rows exist
        try:
            sim("append", db, "--rows", 30, "--seed", 44)
            host.wait_for_stderr("no acknowledgement within 1000 ms")
        finally:
            os.kill(self.broker.broker.pid, signal.SIGCONT)
        wait_until(lambda: set(map(as_row, self.broker.rows())) >= set(db_rows(db)), what="every row after the pause")
        wait_until(lambda: self.confirmed(name) == 40, what="the last rows confirmed")
        status, err = host.stop()
        self.assertEqual(status, 0, err)
        failed = int(re.search(r"40 rows delivered, (\d+) deliver(?:y|ies) failed", err).group(1))
        self.broker.stop_broker()
        batches = len(set(self.broker.messages()))
        self.assertLessEqual(self.broker.publishes_from(f"ds-host-{socket.gethostname()}-{name}") - batches, failed,
                             "a batch published again only by an attempt after a failure")

    def test_connect_bounded_by_the_connect_timeout(self):
        silent = socket.socket()  # accepts connections in the kernel and never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        started = time.monotonic()
        result = self.host("--drain", "--name", self.name("silent"), "-o", f"wifi_db={db}", "--max-failures", "1",
                           "--connect-timeout", "300", "--delivery-timeout", "600000",
                           "--mqtt", f"mqtt://127.0.0.1:{silent.getsockname()[1]}/t", check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no answer to the connection within 300 ms", result.stderr)
        self.assertLess(time.monotonic() - started, TIMEOUT, "not the delivery time-out")

    def test_refusals_in_the_acknowledgement(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 30, "--seed", 45)
        acl = self.write("acl", f"user {Broker.user}\ntopic readwrite {Broker.topic}\ntopic readwrite {Broker.probe_topic}\n")
        os.mkdir(self.path("strict"))
        strict = Broker(self.path("strict"), extra=f"acl_file {acl}\nmax_packet_size 2000\n")
        self.addCleanup(strict.close)
        denied = f"mqtt://{Broker.user}@127.0.0.1:{strict.port}/wifi/denied"
        cases = [  # (extra arguments, the message, committed)
            (["-o", "wifi_segments=5", "--mqtt", denied],
             "the broker refused the batch: Not authorized (reason code 0x87)", False),
            # larger than the broker takes: halved until the parts fit, and delivered
            (["-o", "wifi_segments=64", "--mqtt", strict.url()],
             "is larger than the broker takes (its Maximum Packet Size is 2000 bytes)): it goes again in halves",
             True),
            # MQTT 3.1.1 has no refusal in its acknowledgement: the broker drops the batch unsaid
            (["-o", "wifi_segments=5", "--mqtt-protocol", "3.1.1", "--mqtt", denied], None, True),
            # refused for good, and set aside: each of the 6 batches in the file, all committed
            (["-o", "wifi_segments=5", "--mqtt", denied, "--dead-letter-file", self.path("aside.jsonl")],
             "was refused for good (mqtt://127.0.0.1", True),
        ]
        for args, message, committed in cases:
            with self.subTest(args=args):
                name = self.name("refused")
                result = self.host("--drain", "--name", name, "-o", f"wifi_db={db}", "--max-failures", "1", *args,
                                   check=False, env=self.env)
                if message:
                    self.assertEqual(result.returncode, 0 if committed else 1, result.stderr)
                    self.assertIn(message, result.stderr)
                self.assertEqual(self.confirmed(name) == 30, committed, result.stderr)
        with open(self.path("aside.jsonl")) as f:
            aside = [json.loads(line) for line in f]
        self.assertEqual(len(aside), 6)
        self.assertEqual(sum(len(entry["batch"]) for entry in aside), 30)
        self.assertIn("Not authorized (reason code 0x87)", aside[0]["reason"])

    def test_refused_at_the_start(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 5)
        empty = self.write("empty-pw", "\n")
        good = self.write("pw", Broker.password + "\n")
        cases = [  # (arguments, environment has a password, the message)
            (["--mqtt", f"mqtt://127.0.0.1:{self.broker.port}/$SYS/x"], False, "names a topic starting with '$'"),
            (["--mqtt", self.broker.url(), "--mqtt-password-file", self.path("missing")], False,
             f"--mqtt-password-file: cannot read '{self.path('missing')}': No such file or directory"),
            (["--mqtt", self.broker.url(), "--mqtt-password-file", self.dir.name], False, "not a regular file"),
            (["--mqtt", self.broker.url(), "--mqtt-password-file", empty], False, "has no password in its first line"),
            (["--mqtt", self.broker.url(), "--mqtt-password-file", good], True,
             "comes from DS_MQTT_PASSWORD or --mqtt-password-file, not both"),
            (["--mqtt", self.broker.url(), "--mqtt-protocol", "4"], False, "--mqtt-protocol expects 5 or 3.1.1"),
            (["--mqtt", self.broker.url(), "--mqtt-keepalive", "2"], False, "--mqtt-keepalive expects seconds (5..65535)"),
            (["--mqtt", "mqtt://[::1/t"], False, "has an IPv6 address without its ']'"),
        ]
        for args, with_password, message in cases:
            with self.subTest(args=args):
                env = dict(os.environ)
                env.pop("DS_MQTT_PASSWORD", None)
                if with_password:
                    env["DS_MQTT_PASSWORD"] = Broker.password
                result = self.host("--drain", "-o", f"wifi_db={db}", *args, check=False, env=env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn(Broker.password, result.stderr)

    def broker_requiring_a_certificate(self):
        """A TLS broker that takes clients with a certificate of its CA:
        (the CA, a client's certificate and key, the broker, its URL)."""
        tls = self.path("tls")
        os.mkdir(tls)
        ca = certificate_authority(tls)
        server_cert = issue_certificate(tls, ca, "broker", ip="127.0.0.1")
        client = issue_certificate(tls, ca, "router1")
        port = free_port()
        os.mkdir(self.path("tlsbroker"))
        broker = Broker(self.path("tlsbroker"), extra=f"listener {port} 127.0.0.1\ncafile {ca[0]}\n"
                        f"certfile {server_cert[0]}\nkeyfile {server_cert[1]}\nrequire_certificate true\n")
        self.addCleanup(broker.close)
        return ca, client, broker, f"mqtts://{Broker.user}@127.0.0.1:{port}/{Broker.topic}"

    def test_client_certificate(self):
        ca, client, broker, url = self.broker_requiring_a_certificate()
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 47)
        without = self.host("--drain", "--name", self.name("nocert"), "-o", f"wifi_db={db}", "--max-failures", "1",
                            "--mqtt", url, "--mqtt-ca", ca[0], check=False, env=self.env)
        self.assertEqual(without.returncode, 1, without.stderr)
        self.host("--drain", "--name", self.name("cert"), "-o", f"wifi_db={db}", "-o", "wifi_segments=20",
                  "--mqtt", url, "--mqtt-ca", ca[0], "--mqtt-cert", client[0], "--mqtt-key", client[1], env=self.env)
        wait_until(lambda: len(broker.rows()) >= 20, what="the rows at the subscriber")
        self.assertEqual(len(broker.rows()), 20)

    def test_encrypted_key_and_lowest_tls_version(self):
        ca, client, broker, url = self.broker_requiring_a_certificate()
        passphrase = "Pa55-phrase"
        encrypted = encrypted_key(client[1], passphrase)
        right, wrong = self.write("right", passphrase + "\n"), self.write("wrong", "not-it\n")
        db = self.path("scan.db")
        sim("create", db, "--rows", 20, "--seed", 48)
        key = ["--mqtt-ca", ca[0], "--mqtt-cert", client[0], "--mqtt-key", encrypted, "--max-failures", "1"]
        for passphrase_file, delivered in ((wrong, False), (right, True)):
            with self.subTest(passphrase_file=os.path.basename(passphrase_file)):
                result = self.host("--drain", "--name", self.name("aeskey"), "-o", f"wifi_db={db}",
                                   "-o", "wifi_segments=20", "--mqtt", url, *key,
                                   "--mqtt-key-passphrase-file", passphrase_file, check=False, env=self.env)
                self.assertEqual(result.returncode, 0 if delivered else 1, result.stderr)
                self.assertNotIn(passphrase, result.stderr)
        wait_until(lambda: len(broker.rows()) >= 20, what="the rows at the subscriber")
        self.assertEqual(len(broker.rows()), 20)
        # a TLS peer that offers no more than 1.2, refused with a lowest version of 1.3
        peer = ScriptedHttp(tls_dir=self.path("tls"), tls_max_version=ssl.TLSVersion.TLSv1_2)
        self.addCleanup(peer.stop)
        said = {}
        for version in ("1.2", "1.3"):
            result = self.host("--drain", "--name", self.name("tls" + version), "-o", f"wifi_db={db}",
                               "--max-failures", "1", "--mqtt", f"mqtts://127.0.0.1:{peer.port}/t",
                               "--mqtt-ca", peer.cert, "--tls-min-version", version, check=False, env=self.env)
            self.assertEqual(result.returncode, 1, result.stderr)
            said[version] = result.stderr
        self.assertIn("cannot connect over TLS: tlsv1 alert protocol version", said["1.3"])
        self.assertNotIn("protocol version", said["1.2"], "1.2 shakes hands, then the peer is no broker")

    def test_password_file_written_with_crlf(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 12, "--seed", 46)
        crlf = self.write("pw-crlf", Broker.password + "\r\n")
        env = dict(os.environ)
        env.pop("DS_MQTT_PASSWORD", None)
        self.host("--drain", "--name", self.name("crlf"), "-o", f"wifi_db={db}", "-o", "wifi_segments=12",
                  "--mqtt", self.broker.url(), "--mqtt-password-file", crlf, env=env)
        self.assertEqual(len(self.wait_for(12)), 12)

    def test_from_a_configuration_file(self):
        db = self.path("scan.db")
        sim("create", db, "--rows", 40, "--seed", 39)
        config = self.path("mqtt.json")
        with open(config, "w") as f:
            json.dump({"instances": [{"name": self.name("cfg"), "mqtt": self.broker.url(),
                                      "options": {"wifi_db": db, "wifi_segments": 8}}]}, f)
        self.host("--drain", "--config", config, env=self.env)
        self.assertEqual([as_row(r) for r in self.wait_for(40)], db_rows(db))


def connects_waiting(port):
    """Sockets of this machine whose connect to 127.0.0.1:port waits for the
    answer to its SYN."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for row in rows if row[2] == f"0100007F:{port:04X}" and row[3] == "02")


class ConnectFailures(HostTest):
    """A broker that refuses the connection or never answers it: the delivery
    fails for what happened, once it happened, and the host sleeps meanwhile."""

    def setUp(self):
        super().setUp()
        self.db = self.path("scan.db")
        sim("create", self.db, "--rows", 5, "--seed", 84)

    def deliver_once(self, url, *args):
        return self.start("--drain", "--name", self.name("connect"), "-o", f"wifi_db={self.db}",
                          "--max-failures", "1", *args, "--mqtt", url)

    def test_a_refusal_is_said_at_once(self):
        # a minute to connect: a refusal missed would end in that time-out instead
        for scheme in ("mqtt", "mqtts"):
            for late in (False, True):
                with self.subTest(scheme=scheme, refused_after_the_connect_returned=late):
                    if late:
                        # a full queue drops the host's SYN unanswered; closed, its port
                        # refuses the SYN sent again
                        queue = socket.socket()
                        queue.bind(("127.0.0.1", 0))
                        queue.listen(0)
                        held = socket.create_connection(queue.getsockname())
                        port = queue.getsockname()[1]
                    else:
                        port = free_port()
                    url = f"{scheme}://127.0.0.1:{port}/t"
                    started = time.monotonic()
                    host = self.deliver_once(url, "--connect-timeout", "60000", "--delivery-timeout", "60000")
                    if late:
                        wait_until(lambda: connects_waiting(port), what="the host's connect waiting for an answer")
                        held.close()
                        queue.close()
                    status, err = host.wait()
                    self.assertEqual(status, 1, err)
                    self.assertIn(f"{url}: cannot connect: Connection refused", err)
                    self.assertNotIn("3.1.1", err)
                    self.assertLess(time.monotonic() - started, 60, "ended by the refusal, not by the time-out")

    def test_a_silent_broker_ends_at_the_connect_timeout(self):
        silent = socket.socket()  # takes connections in the kernel, never reads
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        for scheme in ("mqtt", "mqtts"):  # mqtts: its TLS handshake never answered
            with self.subTest(scheme=scheme):
                url = f"{scheme}://127.0.0.1:{silent.getsockname()[1]}/t"
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                status, err = self.deliver_once(url, "--connect-timeout", "4000",
                                                "--delivery-timeout", "600000").wait()
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                self.assertEqual(status, 1, err)
                self.assertIn(f"{url}: no answer to the connection within 4000 ms", err)
                cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
                self.assertLess(cpu, 2.0, "the host waits on the socket; a loop that spins would use the 4 s")


class AnsweringSocket:
    """A listener on 127.0.0.1 that answers what each connection sends with
    the same bytes, one answer after each packet read, then closes it: a
    broker of a few lines."""

    def __init__(self, *answers):
        self.answers = answers
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(TIMEOUT)
                try:
                    for answer in self.answers:
                        connection.recv(4096)
                        connection.sendall(answer)
                    connection.shutdown(socket.SHUT_WR)
                    connection.recv(4096)  # until the host closes: no reset of what it still reads
                except OSError:
                    pass

    def close(self):
        self.listener.close()


class CauseOfAFailedConnect(HostTest):
    """A connect that fails says its real cause and what to check: TLS
    against the wrong CA or the wrong kind of port, and a broker of another
    protocol version; no protocol advice after a TLS failure."""

    def test_each_failure_says_its_cause(self):
        tls = self.path("tls")
        os.mkdir(tls)
        ca = certificate_authority(tls)
        server = issue_certificate(tls, ca, "broker", ip="127.0.0.1")
        other = self.path("other")
        os.mkdir(other)
        wrong_ca = certificate_authority(other)
        tls_port = free_port()
        broker = Broker(self.dir.name, extra=f"listener {tls_port} 127.0.0.1\n"
                        f"certfile {server[0]}\nkeyfile {server[1]}\n")
        self.addCleanup(broker.close)
        plain_text = AnsweringSocket(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        self.addCleanup(plain_text.close)
        # libmosquitto gives the 3.1.1 form to an MQTT 5 client as MQTT 5's 0x84
        unsupported_5 = AnsweringSocket(bytes([0x20, 3, 0, 0x84, 0]))
        self.addCleanup(unsupported_5.close)
        unsupported_311 = AnsweringSocket(bytes([0x20, 2, 0, 1]))
        self.addCleanup(unsupported_311.close)
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 85)
        env = {**os.environ, "DS_MQTT_PASSWORD": Broker.password}
        user = f"{Broker.user}@127.0.0.1"
        protocol_hint = "the broker may speak only 3.1.1 (give --mqtt-protocol 3.1.1)"
        cases = [  # (case, URL, flags, what the failure says, whether the 3.1.1 advice belongs)
            ("a wrong CA", f"mqtts://{user}:{tls_port}/t", ["--mqtt-ca", wrong_ca[0]],
             f"cannot connect over TLS: certificate verify failed: check mqtt_ca ({wrong_ca[0]})", False),
            ("the system's CAs", f"mqtts://{user}:{tls_port}/t", [],
             "cannot connect over TLS: certificate verify failed: check the system's CA certificates", False),
            ("TLS to a plain port", f"mqtts://{user}:{broker.port}/t", ["--mqtt-ca", ca[0]],
             "cannot connect over TLS: the broker closed the connection in the handshake: "
             "this port does not speak TLS", False),
            ("TLS answered in plain text", f"mqtts://{user}:{plain_text.port}/t", ["--mqtt-ca", ca[0]],
             "cannot connect over TLS: TLS expected, the broker answered in plain text", False),
            ("plain to a TLS port", f"mqtt://{user}:{tls_port}/t", [],
             ": the broker seems to expect TLS (mqtts://)", False),
            ("plain to a TLS port, 3.1.1", f"mqtt://{user}:{tls_port}/t", ["--mqtt-protocol", "3.1.1"],
             ": the broker seems to expect TLS (mqtts://)", False),
            ("an MQTT 5 CONNACK of Unsupported Protocol Version", f"mqtt://{user}:{unsupported_5.port}/t", [],
             "the broker refused the connection: Unsupported Protocol Version: " + protocol_hint, True),
            ("a 3.1.1 CONNACK of an unacceptable protocol version", f"mqtt://{user}:{unsupported_311.port}/t",
             [], "the broker refused the connection: Unsupported Protocol Version: " + protocol_hint, True),
        ]
        for case, url, flags, said, hint in cases:
            with self.subTest(case):
                result = self.host("--drain", "--name", self.name("cause"), "-o", f"wifi_db={db}",
                                   "--max-failures", "1", *flags, "--mqtt", url, check=False, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                shown = url.replace(f"{Broker.user}@", "")
                self.assertRegex(result.stderr, f"delivery to {re.escape(shown)} failed: [^\n]*{re.escape(said)}")
                if not hint:
                    self.assertNotIn("3.1.1", result.stderr)
                self.assertNotIn("another client", result.stderr)
                self.assertNotIn("OpenSSL", result.stderr, "the library's text, when the cause is said")


    def test_a_takeover_the_broker_says(self):
        # the connect accepted, then the PUBLISH answered with MQTT 5's
        # DISCONNECT of reason 0x8E, Session taken over
        taking_over = AnsweringSocket(bytes([0x20, 3, 0, 0, 0]), bytes([0xE0, 2, 0x8E, 0]))
        self.addCleanup(taking_over.close)
        db = self.path("scan.db")
        sim("create", db, "--rows", 5, "--seed", 86)
        url = f"mqtt://127.0.0.1:{taking_over.port}/t"
        result = self.host("--drain", "--name", self.name("taken"), "-o", f"wifi_db={db}", "--max-failures", "1",
                           "--mqtt-client-id", "router-7", "--mqtt", url, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"delivery to {url} failed: the broker went away before its acknowledgement: another client "
                      "connected with the client ID 'router-7' (give each host its own, --mqtt-client-id)",
                      result.stderr)


class TlsNeverPlain(HostTest):
    """mqtts:// never falls back to plain TCP: a plain listener on its port
    receives no connection at all, whatever is wrong with the TLS files."""

    def setUp(self):
        super().setUp()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.setblocking(False)
        self.addCleanup(self.listener.close)
        self.url = f"mqtts://router@127.0.0.1:{self.listener.getsockname()[1]}/wifi/scan"
        self.env = {**os.environ, "DS_MQTT_PASSWORD": "s3cret-pw"}
        self.db = self.path("scan.db")

    def assert_nothing_connected(self):
        with self.assertRaises(BlockingIOError, msg="a plain connection reached the listener"):
            self.listener.accept()

    def test_a_half_pair_is_refused_before_anything_runs(self):
        sim("create", self.db, "--rows", 5, "--seed", 81)
        pem = self.write("client.pem", "not a real certificate\n")
        for flags, said in ((["--mqtt-cert", pem], "--mqtt-cert without --mqtt-key: a client certificate needs its key"),
                            (["--mqtt-key", pem], "--mqtt-key without --mqtt-cert: a key is of a client certificate")):
            for check in ([], ["--check"]):
                with self.subTest(flags=flags[0], check=bool(check)):
                    result = self.host("--drain", *check, "--name", self.name("half"), "-o", f"wifi_db={self.db}",
                                       "--mqtt", self.url, *flags, check=False, env=self.env)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(said, result.stderr)
        self.assert_nothing_connected()

    def test_tls_files_gone_at_a_connect_fail_the_delivery(self):
        sim("create", self.db, "--rows", 0, "--seed", 82)
        ca = self.write("ca.pem", "a CA that is about to be rotated\n")
        metrics = self.path("metrics.prom")
        host = self.start("--name", self.name("rotated"), "-o", f"wifi_db={self.db}", "--interval", "20",
                          "--max-backoff", "40", "--mqtt", self.url, "--mqtt-ca", ca, "--metrics-file", metrics,
                          "--metrics-interval", "1", env=self.env)
        host.wait_for_stderr("Creating.")  # started, with nothing to deliver yet
        os.unlink(ca)
        sim("append", self.db, "--rows", 5, "--seed", 83)
        host.wait_for_stderr(f"cannot read '{ca}': No such file or directory; no connection without TLS; retrying")

        def failed_deliveries():
            try:
                with open(metrics) as f:
                    found = re.search(r"^ds_host_deliveries_failed_total\{[^}]*\} (\d+)", f.read(), re.M)
            except FileNotFoundError:
                return 0
            return int(found.group(1)) if found else 0
        wait_until(lambda: failed_deliveries() >= 5, what="5 failed deliveries, each with a new client")
        self.assert_nothing_connected()
        self.assertEqual(host.stop()[0], 0, host.stderr())
        self.assert_nothing_connected()


if __name__ == "__main__":
    unittest.main()
