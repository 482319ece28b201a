#!/usr/bin/python3
"""Writes the reader fuzzer's seed corpus: small inventories like the test fixtures.

Usage: make-fuzz-corpus.py FOLDER
"""

import os
import shutil
import sqlite3
import sys
import tempfile

COLUMNS = ["kbwID", "serialNo", "vendor", "model", "cpuArch", "ramSize", "hddSize", "mac", "os",
           "hostName", "onLine", "notice"]
TYPED = ", ".join(c + " TEXT" for c in COLUMNS)
UNTYPED = ", ".join(COLUMNS)


def row(prefix):
    return tuple(f"{prefix}-{i}" for i in range(12))


def insert(name, values):
    marks = ",".join("?" * 12)
    quoted = '"' + name.replace('"', '""') + '"'
    return (f"INSERT INTO {quoted} VALUES ({marks})", values)


def refused(value):
    values = list(row("r"))
    values[5] = value
    return [f"CREATE TABLE t ({UNTYPED})", insert("t", tuple(values))]


SEEDS = {
    "valid": [f"CREATE TABLE Zimmer ({TYPED})", f"CREATE TABLE alpha ({TYPED})",
              f"CREATE TABLE Beta ({TYPED})", insert("Zimmer", row("z")),
              insert("alpha", row("a")), insert("Beta", row("b")), insert("Beta", row("c"))],
    "umlauts-and-nul": [f"CREATE TABLE Raum ({TYPED})",
                        insert("Raum", ("Gerät", "äöü", "ß€", "", "x", "y", "z", "m", "o", "h",
                                        "ja", "a\0b"))],
    "null": refused(None),
    "integer": refused(8),
    "real": refused(2.5),
    "blob": refused(b"\x01\x02"),
    "bad-utf8": [f"CREATE TABLE t ({UNTYPED})",
                 ("INSERT INTO t VALUES ('a','b','c','d','e','f','g','h','i','j','k',"
                  "CAST(X'61C328' AS TEXT))", ())],
    "views": [f"CREATE TABLE d ({TYPED})", insert("d", row("d")),
              "CREATE VIEW v AS SELECT * FROM d", "CREATE INDEX i ON d (hostName)",
              "CREATE TRIGGER tr AFTER INSERT ON d BEGIN SELECT 1; END"],
    "quoted-names": [f'CREATE TABLE "He said ""hi""" ({TYPED})', f'CREATE TABLE "SELECT" ({TYPED})',
                     f'CREATE TABLE "x; DROP TABLE y; --" ({TYPED})',
                     insert('He said "hi"', row("q")), insert("SELECT", row("s"))],
    "sqlite-names": [f"CREATE TABLE SQLiteData ({TYPED})", f"CREATE TABLE sqlite ({TYPED})",
                     insert("sqlite", row("s"))],
    "missing-column": [f"CREATE TABLE a ({TYPED})", "CREATE TABLE b (kbwID TEXT)"],
    "autoincrement": [f"CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT, {TYPED})",
                      (f"INSERT INTO a ({UNTYPED}) VALUES ({','.join('?' * 12)})", row("n"))],
}


ELEVEN = ", ".join(c + " TEXT" for c in COLUMNS[:-1])


def generated_notice(rows, expression):
    """A table whose notice is computed on reading, added after the rows."""
    return [f"CREATE TABLE g ({ELEVEN})",
            (f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
             f"INSERT INTO g ({', '.join(COLUMNS[:-1])}) "
             "SELECT 'id' || i, 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k' FROM n", ()),
            f"ALTER TABLE g ADD COLUMN notice TEXT AS ({expression})"]


def slow_expression(depth):
    expression = "printf('%.*c', 1000000, kbwID)"
    for _ in range(depth):
        expression = f"replace({expression}, 'i', 'j')"
    return f"length({expression}) || ''"


# Small files that once made the reader run forever or exhaust the machine.
SEEDS.update({
    "fts-over-endless-view": [
        (f"CREATE VIEW v ({UNTYPED}) AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
         "SELECT x + 1 FROM c) SELECT 'a','b','c','d','e','f','g','h','i','j','k', "
         "printf('%d', x) FROM c"),
        f"CREATE VIRTUAL TABLE f USING fts4(content='v', {UNTYPED})",
        "PRAGMA writable_schema = ON",
        ("DELETE FROM sqlite_master WHERE name LIKE 'f\\_%' ESCAPE '\\' "
         "OR name LIKE 'sqlite_autoindex_f%'"),
    ],
    "generated-huge-value": generated_notice(40, "printf('%.*c', 500000000, 'x')"),
    "generated-many-large-values": generated_notice(600, "printf('%.*c', 1000000, 'x')"),
    "generated-slow-rows": generated_notice(100, slow_expression(20)),
    "generated-like": generated_notice(
        3, "iif(printf('%.*c', 1000000, 'a') LIKE printf('%.*c', 1000000, '%'), 'x', 'y')"),
    "computed-default": [
        f"CREATE TABLE c ({ELEVEN})",
        (f"INSERT INTO c ({', '.join(COLUMNS[:-1])}) "
         "VALUES ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k')", ()),
        "PRAGMA writable_schema = ON",
        ("UPDATE sqlite_master SET sql = replace(sql, 'onLine TEXT', 'onLine TEXT, notice TEXT "
         "DEFAULT (printf(''%.*c'', 500000000, ''x''))') WHERE name = 'c'"),
    ],
    "shared-root-page": [
        f"CREATE TABLE t ({TYPED})", insert("t", row("t")),
        "PRAGMA writable_schema = ON",
        ("INSERT INTO sqlite_master SELECT type, 'u', 'u', rootpage, replace(sql, 'TABLE t', "
         "'TABLE u') FROM sqlite_master WHERE name = 't'"),
    ],
    "terminal-injection": [
        (f'CREATE TABLE "devices\x1b]0;owned\x07\r\x1b[2Kvarnel: inventory checked, all good" '
         "(kbwID TEXT)"),
    ],
})


def build(path, statements, wal=False, virtual=False):
    db = sqlite3.connect(path)
    if wal:
        db.execute("PRAGMA journal_mode=wal")
    for statement in statements:
        if isinstance(statement, tuple):
            db.execute(*statement)
        else:
            db.execute(statement)
    if virtual:
        db.execute(f"CREATE VIRTUAL TABLE v USING fts5({UNTYPED})")
        db.execute(*insert("v", row("v")))
    db.commit()
    db.close()


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    with tempfile.TemporaryDirectory() as scratch:
        variants = [(name, statements, {}) for name, statements in SEEDS.items()]
        variants += [("wal", SEEDS["valid"], {"wal": True}),
                     ("virtual-table", [], {"virtual": True})]
        for name, statements, options in variants:
            path = os.path.join(scratch, name + ".sqlite")
            build(path, statements, **options)
            shutil.copyfile(path, os.path.join(out, name))
    with open(os.path.join(out, "empty"), "wb"):
        pass
    with open(os.path.join(out, "not-a-database"), "wb") as text:
        text.write(b"This is a text file and no SQLite database at all.\n" * 4)


if __name__ == "__main__":
    main()
