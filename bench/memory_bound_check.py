"""The whole program's memory stays under 2 GiB on any file: memory_bound_check.py VARNEL_BENCH

Makes inventories of the shapes that cost the most memory per byte of file, each just inside
the reader's load budget, and one just outside, and loads each into the real device table
with the benchmark's memory probe (a child that starts Varnel's window on the file and
prints its peak resident memory). Fails if a load inside the budget does not load or peaks
at 2 GiB or more, or if the one outside loads."""

import os
import sqlite3
import subprocess
import sys
import tempfile

COLUMNS = ["kbwID", "serialNo", "vendor", "model", "cpuArch", "ramSize", "hddSize", "mac", "os",
           "hostName", "onLine", "notice"]
LIMIT_KIB = 2 * 1024 * 1024


def make(path, rows, value_sql, tables=20):
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA journal_mode=OFF")
        for t in range(tables):
            db.execute(f'CREATE TABLE "R{t}" ({", ".join(c + " TEXT" for c in COLUMNS)})')
            db.execute(f'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n '
                       f'WHERE i < {rows // tables}) INSERT INTO "R{t}" SELECT '
                       + ", ".join([value_sql] * 12) + " FROM n")


def probe(bench, path):
    result = subprocess.run([bench, "--memory-probe=startup", path], capture_output=True,
                            text=True, env=dict(os.environ, NO_AT_BRIDGE="1"))
    lines = result.stdout.split()
    peak = int(lines[-1]) if result.returncode == 0 and lines else None
    return peak, result.stderr


def main():
    bench = sys.argv[1]
    shapes = [
        # name, rows, value, loads
        ("twelve empty texts", 2_250_000, "''", True),
        ("sixteen-byte texts", 1_450_000, "printf('%016d', i)", True),
        ("school inventory", 1_250_000,
         "'KBW-' || printf('%07d', i) || substr('Akku schwach, Display neu', 1, i % 26)", True),
        ("twelve empty texts, past the budget", 2_450_000, "''", False),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, rows, value, loads in shapes:
            path = os.path.join(folder, "inventory.sqlite")
            make(path, rows, value)
            peak, stderr = probe(bench, path)
            if loads:
                ok = peak is not None and peak < LIMIT_KIB
                shown = f"peak {peak / 1024:.0f} MiB" if peak else f"no load: {stderr[-300:]}"
            else:
                ok = peak is None and "exceed the" in stderr
                shown = "stopped" if ok else f"loaded (peak {peak} KiB)"
            print(f"{'ok  ' if ok else 'FAIL'} {name}, {rows} records: {shown}")
            failures += not ok
            os.remove(path)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
