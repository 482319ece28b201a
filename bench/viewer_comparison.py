"""Varnel's whole load and refresh beside a streaming viewer's, in one run:
viewer_comparison.py VARNEL_BENCH STREAMING_VIEWER [RECORDS ...]

For each size (default 100,000 and 1,000,000 records in 20 tables of school-like texts) and
each file mode (rollback, and WAL with no -wal beside the file), runs Varnel's start-up (the
benchmark's memory probe: the interface document, the device table, insert_data, the window
shown) followed by one press of its refresh button, and the streaming C viewer (the same
device table, each row inserted while SQLite steps; its refresh empties the shown store and
streams the file again) in turns, twice each, on the same file. Prints the best of the two
runs' load time (until the window is mapped), refresh time and peak resident memory of each,
with their ratios.

Then, for each size, what a user lives with once the window shows, Varnel and the viewer in
turns on the same file, under a German collation (a locale made for the run, nothing of the
system's changed): the load; when the process is idle ("settled": under 2 % of a core over
half a second, by its threads' CPU time) after it; a click on the serialNo header (the
seconds until the click returned, the window frozen meanwhile); a refresh with that sort in
place; when the process is idle after the refresh; the peak resident memory over all of it."""

import glob
import os
import sqlite3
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


def remove_leftovers(path):
    """SQLite's read-only close leaves an empty -wal and the -shm behind, which would make the
    file one that a program has open."""
    for leftover in (path + "-wal", path + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)


def run(command):
    """Seconds until "loaded", the printed refresh seconds and peak resident MiB of one run of
    `command`, or None if it failed."""
    start = time.monotonic()
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        os.dup2(writer, 1)
        os.environ.update(NO_AT_BRIDGE="1", MALLOC_PERTURB_="0")
        try:
            os.execv(command[0], command)
        finally:
            os._exit(127)
    os.close(writer)
    loaded = refresh = None
    with os.fdopen(reader) as output:
        for line in output:
            if line.strip() == "loaded":
                loaded = time.monotonic() - start
            elif line.startswith("refresh "):
                refresh = float(line.split()[1])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0 or loaded is None or refresh is None:
        return None
    return loaded, refresh, usage.ru_maxrss / 1024


def cpu_seconds(pid):
    """CPU time of all the process's threads so far, to the nanosecond."""
    total = 0
    for task in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(task) as stat:
                total += int(stat.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def settled_after(pid, since, limit=900):
    """Seconds from `since` until the first moment after which the process used under 2 % of
    a core over half a second, or None after `limit` seconds."""
    samples = []
    while time.monotonic() - since < limit:
        samples.append((time.monotonic(), cpu_seconds(pid)))
        while len(samples) > 1 and samples[-1][0] - samples[0][0] >= 0.5:
            (t0, c0), (t1, c1) = samples[0], samples[-1]
            if c1 - c0 < 0.02 * (t1 - t0):
                return t0 - since
            samples.pop(0)
        time.sleep(0.02)
    return None


def lived_with(command, env):
    """What one user's session costs: load, settle, a header click, a sorted refresh."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=env)

    def ask(line):
        process.stdin.write(line + "\n")
        process.stdin.flush()
        return process.stdout.readline().split()

    if process.stdout.readline().strip() != "loaded":
        process.kill()
        return None
    figures = {"load": time.monotonic() - start}
    figures["settled"] = settled_after(process.pid, start)
    figures["sort"] = float(ask("sort 1")[1])
    settled_after(process.pid, time.monotonic())
    clicked = time.monotonic()
    figures["refresh"] = float(ask("refresh")[1])
    figures["refresh settled"] = settled_after(process.pid, clicked)
    figures["peak"] = int(ask("quit")[1]) / 1024
    process.wait()
    return figures


def german_environment(folder):
    """The environment of the measured runs: a German collation made into `folder` if the
    system can make one, no screen reader, and malloc as users have it."""
    env = dict(os.environ, NO_AT_BRIDGE="1", MALLOC_PERTURB_="0")
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                           os.path.join(folder, "de_DE.UTF-8")], capture_output=True)
    if made.returncode == 0:
        # The collation only: the figures printed keep their decimal points.
        env.pop("LC_ALL", None)
        env.update(LOCPATH=folder, LC_COLLATE="de_DE.UTF-8")
    else:
        print("(no German locale could be made: the system's collation)")
    return env


def print_lived_with(bench, viewer, sizes, folder):
    env = german_environment(folder)
    # As for the table above: no measured run pays for the display's OpenGL probe.
    warm_up = os.path.join(folder, "lived-warm-up.sqlite")
    make(warm_up, 20, tables=1)
    run([viewer, "--refresh", warm_up])
    os.remove(warm_up)
    print()
    print("| Records | Program | Load | Settled after load | Header click (sort) "
          "| Sorted refresh | Settled after refresh | Peak RSS |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")

    def seconds(value):
        return "> 900 s" if value is None else f"{value:.2f} s"

    failed = False
    for rows in sizes:
        path = os.path.join(folder, f"lived-{rows}.sqlite")
        make(path, rows)
        for name, command in (("Varnel", [bench, "--memory-probe=session", path]),
                              ("viewer", [viewer, "--session", path])):
            figures = lived_with(command, env)
            remove_leftovers(path)
            if figures is None:
                print(f"{name} failed on {rows} records")
                failed = True
                continue
            print(f"| {rows:,} | {name} | {seconds(figures['load'])} | "
                  f"{seconds(figures['settled'])} | {seconds(figures['sort'])} | "
                  f"{seconds(figures['refresh'])} | {seconds(figures['refresh settled'])} | "
                  f"{figures['peak']:.0f} MiB |", flush=True)
        os.remove(path)
    return failed


def main():
    bench, viewer = sys.argv[1], sys.argv[2]
    sizes = [int(n) for n in sys.argv[3:]] or [100_000, 1_000_000]
    print("| Records | File | Load (Varnel / viewer) | Refresh (Varnel / viewer) "
          "| Peak RSS (Varnel / viewer) |")
    print("|---:|---|---:|---:|---:|")
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        # The first GTK program on a display probes its OpenGL, loading Mesa's libraries, and
        # leaves what it found on the display for the next: no measured run pays for it.
        warm_up = os.path.join(folder, "warm-up.sqlite")
        make(warm_up, 20, tables=1)
        run([viewer, "--refresh", warm_up])
        for rows in sizes:
            for mode in ("rollback", "WAL"):
                path = os.path.join(folder, f"inventory-{rows}-{mode}.sqlite")
                make(path, rows)
                if mode == "WAL":
                    with sqlite3.connect(path) as db:
                        db.execute("PRAGMA journal_mode=WAL")
                    # The last connection's close took the -wal and -shm away.
                results = {"varnel": [], "viewer": []}
                for _ in range(2):
                    for name, command in (("varnel", [bench, "--memory-probe=refresh", path]),
                                          ("viewer", [viewer, "--refresh", path])):
                        result = run(command)
                        remove_leftovers(path)
                        if result is None:
                            print(f"{name} failed on {rows} records, {mode}")
                            failed = True
                        else:
                            results[name].append(result)
                os.remove(path)
                if failed:
                    continue
                cells = []
                for figure, unit, digits in ((0, "s", 2), (1, "s", 2), (2, "MiB", 0)):
                    mine = min(r[figure] for r in results["varnel"])
                    theirs = min(r[figure] for r in results["viewer"])
                    cells.append(f"{mine:.{digits}f} / {theirs:.{digits}f} {unit} "
                                 f"({mine / theirs:.2f}×)")
                print(f"| {rows:,} | {mode} | " + " | ".join(cells) + " |", flush=True)
        failed = print_lived_with(bench, viewer, sizes, folder) or failed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
