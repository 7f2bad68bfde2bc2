#!/usr/bin/env python3
"""An HTTP collector that writes each body before it answers: one line of
the output file per POST, "path<TAB>Idempotency-Key:KEY<TAB>body", synced.
While the late flag's file exists it answers only LATE_S seconds after it
wrote the body (an answer that comes after the sender gave up). GET
/health answers 200, for a balancer's checks.

Usage: http_recorder.py ADDRESS PORT OUT LATE_FLAG LATE_S"""

import http.server
import os
import sys
import threading
import time

address, port, received, late_flag, late_s = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
lock = threading.Lock()
out = open(received, "ab")


class Collector(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200 if self.path == "/health" else 404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        topic = self.path.strip("/")
        key = self.headers.get("Idempotency-Key", "")
        with lock:  # kept before it is confirmed
            out.write(topic.encode() + b"\tIdempotency-Key:" + key.encode() + b"\t" + body.rstrip(b"\n") + b"\n")
            out.flush()
            os.fsync(out.fileno())
        if os.path.exists(late_flag):
            time.sleep(float(late_s))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer((address, port), Collector)
server.daemon_threads = True
server.serve_forever()
