#!/usr/bin/env python3
"""What a user could write instead of ds-host with the plug-in: a plain
script (sqlite3 and json) that drains the scan database in batches of 512
in ascending row ID, appends each batch as one JSON line to a file, syncs it,
and only then commits the last row ID to a progress file. Its output is
byte for byte that of ds-host --output-file (for ASCII texts).

Usage: peer_drain.py DB OUTPUT PROGRESS [SEGMENTS]"""

import json
import os
import sqlite3
import sys
import time


def date_texts(t):
    local = time.localtime(t)
    return time.strftime("%d/%m/%Y %H:%M:%S", local), time.strftime("%Y-%m-%dT%H:%M:%S%z", local)


def main():
    db_path, output, progress = sys.argv[1:4]
    segments = int(sys.argv[4]) if len(sys.argv) > 4 else 512
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    last = 0
    if os.path.exists(progress):
        with open(progress) as f:
            last = int(f.read() or 0)
    fd = os.open(output, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    while True:
        rows = db.execute("SELECT * FROM wifi_scanner_data WHERE id > ? ORDER BY id LIMIT ?",
                          (last, segments)).fetchall()
        if not rows:
            break
        batch = []
        for row in rows:
            item = {"timestamp": row[1]}
            item["date"], item["date_iso_8601"] = date_texts(row[1])
            if row[2] is not None:
                item["mac"] = row[2]
            if row[3] is not None:
                item["host"] = row[3]
            signal = row[4] & 0xffff
            item["signal"] = signal - 0x10000 if signal & 0x8000 else signal
            batch.append(item)
        os.write(fd, (json.dumps(batch, separators=(",", ":"), ensure_ascii=False) + "\n").encode())
        os.fsync(fd)
        last = rows[-1][0]
        with open(progress, "w") as f:
            f.write(str(last))
    os.close(fd)


if __name__ == "__main__":
    main()
