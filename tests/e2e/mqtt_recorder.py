#!/usr/bin/env python3
"""A collector's MQTT 3.1.1 subscriber that records each message before it
acknowledges it: a persistent session (clean session 0) subscribed with
QoS 1, so that what the broker queued while it was away, or what came
without its PUBACK, comes again. Given the nodes of a cluster it moves to
the next one whenever its connection is lost; its session follows it.

Each message is one line of the output file, "topic<TAB><TAB>payload"
(the empty field where an MQTT 5 subscriber puts its properties), written
and flushed before its PUBACK goes out. The events file gets a line for
each subscription granted ("subscribed HOST:PORT") and each connection
lost ("lost HOST:PORT: why").

Usage: mqtt_recorder.py --server HOST:PORT [--server ...] --client-id ID
                        --topic FILTER --out FILE --events FILE [--user USER]
The password, if any, comes from the environment: RECORDER_PASSWORD."""

import argparse
import os
import select
import signal
import socket
import struct
import sys
import time

KEEPALIVE_S = 10


def encoded(text):
    data = text.encode()
    return struct.pack("!H", len(data)) + data


def packet(kind, body):
    length, size = len(body), b""
    while True:
        digit, length = length % 128, length // 128
        size += bytes([digit | (128 if length else 0)])
        if not length:
            return bytes([kind]) + size + body


class Connection:
    def __init__(self, address, options):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.buffer = b""
        try:
            self.open(options)
        except OSError:
            self.sock.close()
            raise

    def open(self, options):
        flags = 0x00  # clean session 0: the broker keeps the session while we are away
        payload = encoded(options.client_id)
        if options.user:
            flags |= 0x80
            payload += encoded(options.user)
            password = os.environ.get("RECORDER_PASSWORD")
            if password is not None:
                flags |= 0x40
                payload += encoded(password)
        self.sock.sendall(packet(0x10, encoded("MQTT") + bytes([4, flags]) + struct.pack("!H", KEEPALIVE_S) +
                                 payload))
        kind, body = self.read_packet(deadline=time.monotonic() + 30)
        if kind != 0x20 or len(body) < 2 or body[1] != 0:
            raise OSError(f"connect refused (CONNACK {body.hex() if kind == 0x20 else hex(kind)})")
        self.sock.sendall(packet(0x82, struct.pack("!H", 1) + encoded(options.topic) + bytes([1])))
        kind, body = self.read_packet(deadline=time.monotonic() + 30, publishes=options.on_publish)
        if kind != 0x90 or body[-1] == 0x80:
            raise OSError("subscription refused")
        self.sock.settimeout(None)

    def read_packet(self, deadline, publishes=None):
        """The next packet other than a PUBLISH (which is handed to publishes)."""
        while True:
            found = self.take_packet()
            if found is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise OSError("no answer from the broker")
                self.sock.settimeout(left)
                data = self.sock.recv(65536)
                if not data:
                    raise OSError("the broker closed the connection")
                self.buffer += data
                continue
            kind, body = found
            if kind & 0xF0 == 0x30 and publishes:
                publishes(self, kind, body)
                continue
            return kind, body

    def take_packet(self):
        size, multiplier, at = 0, 1, 1
        while True:
            if at >= len(self.buffer):
                return None
            digit = self.buffer[at]
            size += (digit & 127) * multiplier
            multiplier *= 128
            at += 1
            if not digit & 128:
                break
        if len(self.buffer) < at + size:
            return None
        kind, body = self.buffer[0], self.buffer[at:at + size]
        self.buffer = self.buffer[at + size:]
        return kind, body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", action="append", required=True)
    parser.add_argument("--client-id", required=True)
    parser.add_argument("--topic", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--events", required=True)
    parser.add_argument("--user")
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    out = open(options.out, "ab")
    events = open(options.events, "a", buffering=1)

    def on_publish(connection, kind, body):
        qos = (kind >> 1) & 3
        topic_size = struct.unpack("!H", body[:2])[0]
        topic = body[2:2 + topic_size]
        at = 2 + topic_size
        mid = None
        if qos:
            mid = body[at:at + 2]
            at += 2
        out.write(topic + b"\t\t" + body[at:].rstrip(b"\n") + b"\n")
        out.flush()  # recorded before it is acknowledged
        if qos == 1:
            connection.sock.sendall(packet(0x40, mid))

    options.on_publish = on_publish
    turn = 0
    while True:
        address = options.server[turn % len(options.server)]
        turn += 1
        connection = None
        try:
            connection = Connection(address, options)
            events.write(f"subscribed {address}\n")
            last_sent = last_heard = time.monotonic()
            while True:
                now = time.monotonic()
                if now - last_heard > KEEPALIVE_S:  # a hung node answers no ping
                    raise OSError(f"nothing heard for {KEEPALIVE_S} s")
                if now - last_sent >= KEEPALIVE_S / 4:
                    connection.sock.sendall(packet(0xC0, b""))
                    last_sent = now
                ready, _, _ = select.select([connection.sock], [], [], 1)
                if ready:
                    data = connection.sock.recv(65536)
                    if not data:
                        raise OSError("the broker closed the connection")
                    last_heard = time.monotonic()
                    connection.buffer += data
                    while True:
                        found = connection.take_packet()
                        if found is None:
                            break
                        if found[0] & 0xF0 == 0x30:
                            on_publish(connection, *found)
        except OSError as e:
            events.write(f"lost {address}: {e}\n")
            if connection:
                connection.sock.close()
            time.sleep(0.2)  # the next node, or this one once it is back


if __name__ == "__main__":
    main()
