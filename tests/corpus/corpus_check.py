"""Inventories as the tools of a school's IT staff make them, each loaded by Varnel's reader.

Every file is made by the real tool (sqlite-utils, csvkit, pandas, the sqlite3 shell, Python's
sqlite3) from one spreadsheet. Each must load every record with the expected values and leave
every file beside it as it was (a -shm's bytes excepted: readers keep their marks in it); a
file that Varnel must refuse stays in the table with its message.

Usage: corpus_check.py DUMP_INVENTORY   (run as root: some cases read as user nobody)
"""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

FIELDS = ["kbwID", "serialNo", "vendor", "model", "cpuArch", "ramSize", "hddSize", "mac", "os",
          "hostName", "onLine", "notice"]
ROWS = [
    ["KBW-0001", "PF3A7Q2K9", "Lenovo", "ThinkPad L14", "x86_64", "8", "256", "02:1a:2b:3c:4d:5e",
     "Debian 12", "debian-l-1", "ja", ""],
    ["KBW-0002", "0012", "Dell", "Latitude 3540", "x86_64", "16", "512",
     "02:1a:2b:3c:4d:5f", "Windows 11", "win-l-2", "nein", "Akku schwach, \"tauschen\""],
    ["KBW-0003", "C02XK1", "Apple", "MacBook Air", "arm64", "8.0", "1e3", "02:1a:2b:3c:4d:60",
     "macOS 14", "mac-l-3", "", "Gerät im Büro; Ä Ö Ü ß €"],
]
NOBODY = 65534
STAMP = re.compile(r"^\d{4}-\d\d-\d\d")


def csv_file(folder):
    path = os.path.join(folder, "raum101.csv")
    with open(path, "w", encoding="utf-8", newline="") as out:
        import csv
        writer = csv.writer(out)
        writer.writerow(FIELDS)
        writer.writerows(ROWS)
    return path


def run(*command, **options):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **options)


def shell(db, sql):
    subprocess.run(["sqlite3", db], input=sql, text=True, check=True,
                   stdout=subprocess.DEVNULL)


def twelve(types="TEXT"):
    return ", ".join(f"{f} {types}".strip() for f in FIELDS)


def insert_rows(table, rows=ROWS, columns=FIELDS):
    out = ""
    for row in rows:
        values = ", ".join("'" + v.replace("'", "''") + "'" for v in row)
        out += f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({values});\n"
    return out


def styled(create):
    """A table made in the sqlite3 shell as a graphical editor writes it."""
    def make(folder, db):
        shell(db, create + insert_rows('"t"'))
    return make


def made_by_shell(sql_before="", sql_after=""):
    def make(folder, db):
        shell(db, sql_before + f'CREATE TABLE "t" ({twelve()});' + insert_rows('"t"') + sql_after)
    return make


# Each maker builds inventory.sqlite in the folder and returns what keeps it open, if anything.

def sqlite_utils(folder, db):
    run("sqlite-utils", "insert", db, "Raum 101", csv_file(folder), "--csv")


def csvsql(blanks):
    def make(folder, db):
        options = ["--no-inference", "--insert", "--db", "sqlite:///" + db, "--tables", "raum"]
        run("csvsql", *(options + (["--blanks"] if blanks else [])), csv_file(folder))
    return make


def pandas_to_sql(folder, db):
    import pandas
    frame = pandas.read_csv(csv_file(folder), dtype=str, keep_default_na=False)
    with sqlite3.connect(db) as connection:
        frame.to_sql("raum", connection, index=False, dtype="TEXT")
    connection.close()


def shell_import(folder, db):
    run("sqlite3", db, f'.import --csv {csv_file(folder)} "Raum 101"')


def python_untyped(folder, db):
    connection = sqlite3.connect(db)
    connection.execute(f"CREATE TABLE geraete ({', '.join(FIELDS)})")
    connection.executemany(f"INSERT INTO geraete VALUES ({', '.join('?' * 12)})", ROWS)
    connection.commit()
    connection.close()


def wal_live_writer(folder, db):
    made_by_shell("PRAGMA journal_mode = WAL;")(folder, db)
    writer = sqlite3.connect(db, isolation_level=None)
    writer.execute("PRAGMA wal_autocheckpoint = 0")
    writer.execute("UPDATE t SET notice = 'neu' WHERE kbwID = 'KBW-0001'")
    return writer


def root_owned(wal):
    def make(folder, db):
        os.chmod(folder, 0o755)
        made_by_shell("PRAGMA journal_mode = WAL;" if wal else "")(folder, db)
        if not wal:
            return None
        writer = sqlite3.connect(db, isolation_level=None)
        writer.execute("PRAGMA wal_autocheckpoint = 0")
        writer.execute("UPDATE t SET notice = 'neu' WHERE kbwID = 'KBW-0001'")
        return writer
    return make


def rows_with(**changes):
    """ROWS with the given fields set: a text, or a function of the row."""
    out = []
    for row in ROWS:
        row = list(row)
        for field, value in changes.items():
            i = FIELDS.index(field)
            row[i] = value(row) if callable(value) else value
        out.append(row)
    return out


def neu(rows):
    rows = [list(r) for r in rows]
    rows[0][11] = "neu"
    return rows


LATER = [f for f in FIELDS if f != "notice"]

CASES = [
    # name, maker, reader (None: this user), expected rows or a part of the stop
    ("sqlite-utils insert --csv", sqlite_utils, None, ROWS),
    ("csvsql --no-inference --blanks --insert", csvsql(True), None, ROWS),
    ("pandas to_sql of text columns", pandas_to_sql, None, ROWS),
    ("sqlite3 .import --csv", shell_import, None, ROWS),
    ("Python's sqlite3, untyped columns", python_untyped, None, ROWS),
    ("quoted names with tabs", styled(
        'CREATE TABLE "t" ("kbwID"\tTEXT, "serialNo"\tTEXT, "vendor"\tTEXT, "model"\tTEXT, '
        '"cpuArch"\tTEXT, "ramSize"\tTEXT, "hddSize"\tTEXT, "mac"\tTEXT, "os"\tTEXT, '
        '"hostName"\tTEXT, "onLine"\tTEXT, "notice"\tTEXT);'), None, ROWS),
    ("NOT NULL UNIQUE, PRIMARY KEY, COLLATE NOCASE, CHECK", styled(
        'CREATE TABLE "t" (kbwID TEXT PRIMARY KEY, serialNo TEXT NOT NULL UNIQUE, '
        'vendor TEXT COLLATE NOCASE, model TEXT CHECK (length(model) < 100), cpuArch TEXT, '
        'ramSize TEXT, hddSize TEXT, mac TEXT NOT NULL, os TEXT, hostName TEXT, onLine TEXT, '
        'notice TEXT NOT NULL DEFAULT \'\');'), None, ROWS),
    ("STRICT", styled(f'CREATE TABLE "t" ({twelve()}) STRICT;'), None, ROWS),
    ("WITHOUT ROWID", styled(
        f'CREATE TABLE "t" ({twelve()}, PRIMARY KEY (kbwID)) WITHOUT ROWID;'), None, ROWS),
    ("VARCHAR(255)", styled(f'CREATE TABLE "t" ({twelve("VARCHAR(255)")});'), None, ROWS),
    ("literal and CURRENT_TIMESTAMP defaults", lambda folder, db: shell(
        db, f'CREATE TABLE "t" ({twelve()[:-len("onLine TEXT, notice TEXT")]}'
        "onLine TEXT DEFAULT CURRENT_TIMESTAMP, notice TEXT DEFAULT 'keine');"
        + insert_rows('"t"', [r[:10] for r in ROWS], FIELDS[:10])), None,
     rows_with(onLine=STAMP, notice="keine")),
    ("formula defaults", lambda folder, db: shell(
        db, f'CREATE TABLE "t" ({twelve()[:-len("onLine TEXT, notice TEXT")]}'
        "onLine TEXT DEFAULT (datetime('now', 'localtime')), "
        "notice TEXT DEFAULT ('n/a' || lower('X')));"
        + insert_rows('"t"', [r[:10] for r in ROWS], FIELDS[:10])), None,
     rows_with(onLine=STAMP, notice="n/ax")),
    ("generated columns, virtual and stored, in and beside the twelve", lambda folder, db: shell(
        db, 'CREATE TABLE "t" (kbwID TEXT, serialNo TEXT, vendor TEXT, model TEXT, '
        'cpuArch TEXT, ramSize TEXT, hddSize TEXT, mac TEXT, os TEXT, '
        "hostName TEXT GENERATED ALWAYS AS ('pc-' || kbwID) VIRTUAL, onLine TEXT, notice TEXT, "
        "label TEXT AS (upper(trim(model))) STORED, "
        "shown TEXT AS (replace(mac, ':', '-')) VIRTUAL);"
        + insert_rows('"t"', [r[:9] + r[10:] for r in ROWS], FIELDS[:9] + FIELDS[10:])), None,
     rows_with(hostName=lambda r: "pc-" + r[0])),
    ("a column added later with a literal default", lambda folder, db: shell(
        db, f'CREATE TABLE "t" ({", ".join(f + " TEXT" for f in LATER)});'
        + insert_rows('"t"', [r[:11] for r in ROWS], LATER)
        + "ALTER TABLE \"t\" ADD COLUMN notice TEXT DEFAULT '';"), None,
     rows_with(notice="")),
    ("an expression index, a view and a trigger beside the table", made_by_shell(
        sql_after='CREATE INDEX by_mac ON "t" (lower(mac));'
        'CREATE VIEW v AS SELECT * FROM "t";'
        'CREATE TRIGGER stamp AFTER UPDATE ON "t" BEGIN SELECT 1; END;'), None, ROWS),
    ("UTF-16", made_by_shell("PRAGMA encoding = 'UTF-16le';"), None, ROWS),
    ("page size 512", made_by_shell("PRAGMA page_size = 512;"), None, ROWS),
    ("page size 65536", made_by_shell("PRAGMA page_size = 65536;"), None, ROWS),
    ("auto_vacuum FULL, after VACUUM and ANALYZE", made_by_shell(
        "PRAGMA auto_vacuum = FULL;", 'CREATE INDEX i ON "t" (vendor); VACUUM; ANALYZE;'),
     None, ROWS),
    ("WAL, a live writer's last change only in the -wal", wal_live_writer, None, neu(ROWS)),
    ("root's file in root's folder, read by nobody", root_owned(False), NOBODY, ROWS),
    ("root's file in WAL mode, a live root writer, read by nobody", root_owned(True), NOBODY,
     neu(ROWS)),
    # Made by a tool, refused by Varnel: csvsql stores empty cells as NULL.
    ("csvsql without --blanks", csvsql(False), None,
     "column 11 'notice' holds a value of storage class NULL, not TEXT"),
]


def snapshot(folder):
    state = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        with open(path, "rb") as data:
            state[name] = b"" if name.endswith("-shm") else data.read()
    return state


SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


class ReachableCopies:
    """The program, and every file its sanitizer options name, copied into a folder of mode
    0755 in the system's folder for temporary files: another user may not reach the build tree
    (a clone inside a private folder, say), and a sanitizer that cannot read its suppressions
    fails the run."""

    def __init__(self, dump):
        self.folder = tempfile.mkdtemp(prefix="varnel-reader-")
        os.chmod(self.folder, 0o755)
        self.dump = self.copy(dump)
        self.env = dict(os.environ)
        for name in SANITIZER_OPTIONS:
            if name in self.env:
                self.env[name] = re.sub(r"((?:^|:)suppressions=)([^:]+)",
                                        lambda m: m.group(1) + self.copy(m.group(2)),
                                        self.env[name])

    def copy(self, path):
        target = os.path.join(self.folder, str(len(os.listdir(self.folder))) + "-"
                              + os.path.basename(path))
        shutil.copy(path, target)
        os.chmod(target, 0o755)
        return target

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def as_user(uid):
    if uid is None:
        return None

    def change():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return change


def matches(expected, got):
    if len(expected) != len(got):
        return False
    for want_row, got_row in zip(sorted(expected, key=lambda r: r[0]),
                                 sorted(got, key=lambda r: r[0])):
        for want, value in zip(want_row, got_row):
            if isinstance(want, re.Pattern):
                if not want.match(value):
                    return False
            elif want != value:
                return False
    return True


def check(dumps, name, make, reader, expected):
    folder = tempfile.mkdtemp(prefix="varnel-corpus-")
    os.chmod(folder, 0o755)
    db = os.path.join(folder, "inventory.sqlite")
    keeper = None
    try:
        keeper = make(folder, db)
        os.remove(os.path.join(folder, "raum101.csv")) if os.path.exists(
            os.path.join(folder, "raum101.csv")) else None
        before = snapshot(folder)
        dump, env = dumps[reader is not None]
        result = subprocess.run([dump, db], capture_output=True, text=True, timeout=60,
                                env=env, preexec_fn=as_user(reader))
        after = snapshot(folder)
        problems = []
        if isinstance(expected, str):
            if result.returncode != 1 or expected not in result.stdout:
                problems.append(f"expected the stop '{expected}', got: {result.stdout.strip()}")
        else:
            if result.returncode != 0:
                problems.append("stopped: " + result.stdout.strip() + result.stderr.strip())
            else:
                got = [json.loads(line) for line in result.stdout.splitlines()]
                if not matches(expected, got):
                    problems.append(f"records differ: {got}")
        if before != after:
            problems.append("files beside it changed: "
                            f"{sorted(before)} -> {sorted(after)}"
                            if sorted(before) != sorted(after) else
                            "the bytes of "
                            + ", ".join(n for n in before if before[n] != after.get(n))
                            + " changed")
        return problems
    finally:
        if keeper is not None:
            keeper.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    dump = sys.argv[1]
    if os.geteuid() != 0:
        print("needs root: some cases read as user nobody")
        return 77
    failed = 0
    reachable = ReachableCopies(dump)
    try:
        # This user's reader, and another user's, who gets copies it can reach.
        dumps = {False: (dump, None), True: (reachable.dump, reachable.env)}
        for name, make, reader, expected in CASES:
            try:
                problems = check(dumps, name, make, reader, expected)
            except Exception as error:  # the tool itself failed: the case shows nothing
                problems = [f"making it failed: {error}"]
            print(("ok   " if not problems else "FAIL ") + name)
            for problem in problems:
                print("     " + problem)
            failed += bool(problems)
    finally:
        reachable.close()
    print(f"{len(CASES) - failed} of {len(CASES)} corpus files as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
