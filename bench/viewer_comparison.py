"""Varnel's whole load beside a streaming viewer's, in one run: viewer_comparison.py VARNEL_BENCH
STREAMING_VIEWER [RECORDS ...]

For each size (default 100,000 and 1,000,000 records in 20 tables of school-like texts), runs
Varnel's start-up (the benchmark's memory probe: the interface document, the device table,
insert_data, the window shown) and the streaming C viewer (the same device table, each row
inserted while SQLite steps) in turns, 9 runs each up to 100,000 records and 3 above, on the
same file, and prints the median wall time and peak resident memory of each, with their
ratios."""

import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

COLUMNS = ["kbwID", "serialNo", "vendor", "model", "cpuArch", "ramSize", "hddSize", "mac", "os",
           "hostName", "onLine", "notice"]
VALUES = ["'KBW-' || printf('%07d', i)", "printf('PF%08X', i * 2654435761 % 4294967296)",
          "'Lenovo'", "'ThinkPad L14 Gen ' || (i % 4)", "'x86_64'", "'16 GB'",
          "'512 GB SSD'", "printf('02:1a:%02x:%02x:%02x:%02x', i % 256, i / 256 % 256, "
          "i / 65536 % 256, i % 7)", "'Debian 12'", "'pc-' || i", "'ja'",
          "substr('Akku schwach, Display neu', 1, i % 26)"]


def make(path, rows, tables=20):
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA journal_mode=OFF")
        for t in range(tables):
            db.execute(f'CREATE TABLE "Raum {t}" ({", ".join(c + " TEXT" for c in COLUMNS)})')
            db.execute(f"WITH RECURSIVE n(i) AS (SELECT {t * rows // tables} UNION ALL "
                       f"SELECT i + 1 FROM n WHERE i < {(t + 1) * rows // tables - 1}) "
                       f'INSERT INTO "Raum {t}" SELECT {", ".join(VALUES)} FROM n')


def run(command):
    """Wall seconds and peak resident MiB of one run of `command`, or None if it failed."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.environ.update(NO_AT_BRIDGE="1", MALLOC_PERTURB_="0")
        try:
            os.execv(command[0], command)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return seconds, usage.ru_maxrss / 1024


def main():
    bench, viewer = sys.argv[1], sys.argv[2]
    sizes = [int(n) for n in sys.argv[3:]] or [100_000, 1_000_000]
    print("| Records | Load (Varnel / streaming viewer) | Peak RSS (Varnel / viewer) |")
    print("|---:|---:|---:|")
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        for rows in sizes:
            path = os.path.join(folder, f"inventory-{rows}.sqlite")
            make(path, rows)
            runs = 9 if rows <= 100_000 else 3
            results = {"varnel": [], "viewer": []}
            for _ in range(runs):
                for name, command in (("varnel", [bench, "--memory-probe=startup", path]),
                                      ("viewer", [viewer, path])):
                    result = run(command)
                    if result is None:
                        print(f"{name} failed on {rows} records")
                        failed = True
                    else:
                        results[name].append(result)
            if failed:
                continue
            t_v = statistics.median(r[0] for r in results["varnel"])
            t_s = statistics.median(r[0] for r in results["viewer"])
            m_v = statistics.median(r[1] for r in results["varnel"])
            m_s = statistics.median(r[1] for r in results["viewer"])
            print(f"| {rows:,} | {t_v:.2f} / {t_s:.2f} s ({t_v / t_s:.2f}×) "
                  f"| {m_v:.0f} / {m_s:.0f} MiB ({m_v / m_s:.2f}×) |")
            os.remove(path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
