/*
 * Checks get_tables and get_data against real SQLite files: which tables and rows come back, in
 * what order, and how a load stops. A test builds a database in its own temporary folder with the
 * fixture's SQL helpers, lists its tables, and hands that list to get_data; read_all serves where
 * the list itself is not of interest. Expected failures are caught by the fixture's stop helpers
 * and compared by parts of their message. No state passes from one test to the next. Running out
 * of memory is tried in a child process, and a held lock with a second SQLite connection.
 */
#include "inventory.hpp"
#include "inventory_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <sys/resource.h>

namespace varnel {
namespace {

using fixture::create_device_table;
using fixture::exec_sql;
using fixture::insert_device;
using fixture::read_all;
using fixture::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the records, so a matcher on the result checks the order of tables and rows
// as well as their content.
std::vector<std::string> kbw_ids(const DeviceRecords& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) {
    ids.push_back(record.kbwID);
  }
  return ids;
}

// Byte order puts capitals before small letters: B is 0x42, Z is 0x5A, a is 0x61. Neither the
// order in which the tables are made nor the mixed order of the inserts may show in the result.
// The tag given to insert_device comes back as kbwID with "-0" added, so "z1" is read as "z1-0".
TEST(Reader, TablesInByteOrderAndRecordsTableByTable) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, create_device_table("Zimmer") + create_device_table("alpha") +
                   create_device_table("Beta") + insert_device("Zimmer", "z1") +
                   insert_device("alpha", "a1") + insert_device("Beta", "b1") +
                   insert_device("Zimmer", "z2") + insert_device("Beta", "b2"));

  const auto tables = get_tables(db);
  EXPECT_THAT(tables, ElementsAre("Beta", "Zimmer", "alpha"));
  const auto records = get_data(db, tables);
  EXPECT_THAT(kbw_ids(records), ElementsAre("b1-0", "b2-0", "z1-0", "z2-0", "a1-0"));
}

// Every value in the row is different, so two fields swapped by the reader could not go unseen.
TEST(Reader, FieldsFollowColumnNamesNotTableLayout) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  // Reversed order, other ASCII case and extra columns must not matter.
  exec_sql(db, "CREATE TABLE t (extra1 TEXT, NOTICE TEXT, onLine TEXT, HOSTNAME TEXT, os TEXT, "
               "Mac TEXT, hddSize TEXT, ramSize TEXT, cpuArch TEXT, model TEXT, vendor TEXT, "
               "serialNo TEXT, KbwId TEXT, extra2 TEXT);"
               "INSERT INTO t VALUES ('x', 'n', 'on', 'host', 'os', 'mac', 'hdd', 'ram', 'cpu', "
               "'model', 'vendor', 'serial', 'id', 'y');");
  const auto records = read_all(db);
  ASSERT_EQ(records.size(), 1u);
  const DeviceRecord& r = records[0];
  // Lists the fields in the order of the usual table layout, the reverse of the order in which
  // this table declares them.
  EXPECT_THAT(
      (std::vector<std::string>{r.kbwID, r.serialNo, r.vendor, r.model, r.cpuArch, r.ramSize,
                                r.hddSize, r.mac, r.os, r.hostName, r.onLine, r.notice}),
      ElementsAre("id", "serial", "vendor", "model", "cpu", "ram", "hdd", "mac", "os", "host", "on",
                  "n"));
}

// The bare name "sqlite" is listed while "sqlite2" and "SQLiteData" are not, so the rule looks at
// the length and ignores ASCII case. The AUTOINCREMENT table is there to make SQLite create
// sqlite_sequence, which stays after the table is dropped. The index, the view and the trigger are
// schema entries too, but no tables.
TEST(Reader, ListsOnlyUserTables) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, create_device_table("SQLiteData") + create_device_table("sqlite2") +
                   create_device_table("sqlite") + create_device_table("devices") +
                   "CREATE TABLE counter (id INTEGER PRIMARY KEY AUTOINCREMENT, kbwID TEXT);"
                   "DROP TABLE counter;"
                   "CREATE INDEX idx ON devices (hostName);"
                   "CREATE VIEW devView AS SELECT * FROM devices;"
                   "CREATE TRIGGER trg AFTER INSERT ON devices BEGIN SELECT 1; END;" +
                   insert_device("sqlite", "s") + insert_device("SQLiteData", "hidden") +
                   insert_device("devices", "d"));
  // sqlite_sequence exists now, and must be skipped like every sqlite* name longer than six.
  EXPECT_THAT(get_tables(db), ElementsAre("devices", "sqlite"));
  // The row tagged "hidden" must not come either: a table left out of the list is not read.
  EXPECT_THAT(kbw_ids(read_all(db)), ElementsAre("d-0", "s-0"));
}

// The names hold quotes, blanks, control characters, a keyword and pieces of SQL. A name put into
// a statement without proper quoting would give a syntax error, read another table or drop the
// victim.
TEST(Reader, HostileTableNamesAreReadLiterally) {
  const std::vector<std::string> names = {
      "Raum 101",   "He said \"hi\"", "SELECT",     "x\"; DROP TABLE victim; --",
      "tab\tname",  "Küche",          "line\nfeed", "ctrl\x01\x1f\x7f",
      "' OR 1=1 --"};
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  std::string sql = create_device_table("victim") + insert_device("victim", "v");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The tag carries the index of the name, which ties the row to its table: "SELECT" is at index
    // 2, so its row has the kbwID "n2-0".
    sql += create_device_table(names[i]) + insert_device(names[i], "n" + std::to_string(i));
  }
  exec_sql(db, sql);

  const auto tables = get_tables(db);
  EXPECT_EQ(tables.size(), names.size() + 1);
  // With one row in each table, and records coming table by table in the order of the list,
  // records[i] belongs to tables[i].
  const auto records = get_data(db, tables);
  ASSERT_EQ(records.size(), names.size() + 1);
  // Every name found its own table; the victim table is still there and read once.
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string& id = records[i].kbwID;
    if (tables[i] == "victim") {
      EXPECT_EQ(id, "v-0");
    } else {
      // The position in names, not in tables, gives the expected tag, since the list comes back
      // sorted.
      const auto at = std::find(names.begin(), names.end(), tables[i]);
      ASSERT_NE(at, names.end()) << tables[i];
      EXPECT_EQ(id, "n" + std::to_string(at - names.begin()) + "-0") << tables[i];
    }
  }
}

TEST(Reader, VeryLongValuesAndThousandsOfTables) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  constexpr int kTables = 3000;
  // One transaction around the whole script spares a commit for every single statement.
  std::string sql = "BEGIN;";
  for (int i = 0; i < kTables; ++i) {
    const std::string name = "t" + std::to_string(i);
    sql += create_device_table(name) + insert_device(name, name);
  }
  // The longest value read: exactly 1 MiB.
  sql += "UPDATE t7 SET notice = printf('%.*c', 1048572, 'x') || 'ende';COMMIT;";
  exec_sql(db, sql);

  const auto tables = get_tables(db);
  ASSERT_EQ(tables.size(), static_cast<std::size_t>(kTables));
  const auto records = get_data(db, tables);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kTables));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].kbwID, tables[i] + "-0");
  }
  // The list is in byte order, where "t10" comes before "t2", so t7 is not at index 7 and has to
  // be looked up.
  const auto& long_one = records[static_cast<std::size_t>(
      std::find(tables.begin(), tables.end(), "t7") - tables.begin())];
  EXPECT_EQ(long_one.notice.size(), 1048576u);
  // 1048572 times x and the four bytes of "ende" make 1048576. The last six bytes are thus two x
  // and "ende", which shows that the end of the value was not cut off.
  EXPECT_EQ(long_one.notice.substr(1048570), "xxende");
}

// GoogleTest runs suites whose name ends in DeathTest before the others. The code in EXPECT_EXIT
// runs in a child process, so the limit on the address space does not touch the tests that follow.
TEST(ReaderDeathTest, RunningOutOfMemoryIsAStopToo) {
  if (fixture::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
  }
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  // 120 rows of a value just under the length limit: 120 MB, far below the total the reader
  // allows, so only the address space runs out.
  exec_sql(db, fixture::create_device_table("a") +
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
                   "INSERT INTO a SELECT 'a','b','c','d','e','f','g','h','i','j','k', "
                   "printf('%.*c', 1000000, 'x') FROM n;");
  // In a child with too little address space for all of them.
  EXPECT_EXIT(
      {
        fixture::limit_address_space(80L << 20);
        try {
          // 120 values of 1000000 bytes cannot fit under a limit of 80L << 20, which is 83886080
          // bytes. Exit code 2 therefore means that the load came through against expectation.
          read_all(db);
          std::_Exit(2);
        } catch (const InventoryError& e) {
          // The parent matches its pattern against the child's stderr, so the message has to be
          // printed there before the exit.
          std::fprintf(stderr, "%s\n", e.what());
          std::_Exit(0);
        } catch (...) {
          // An exception of another type, such as a bare std::bad_alloc, gets its own code and
          // fails the test: callers are to see running out of memory as an InventoryError.
          std::_Exit(3);
        }
      },
      ::testing::ExitedWithCode(0), "table 'a' in '.*inv\\.sqlite': memory ran out");
}

// Three ways to hold no records, none of them an error: no table at all, a file of zero bytes, and
// a table without rows.
TEST(Reader, EmptyInventories) {
  TempDir dir;
  // The view has a kbwID column, yet it must not be taken for a table.
  const std::string no_tables = dir.file("none.sqlite");
  exec_sql(no_tables, "CREATE VIEW v AS SELECT 1 AS kbwID;");
  // SQLite takes a file of zero bytes for an empty database.
  const std::string zero_length = dir.file("zero.sqlite");
  { std::ofstream touch(zero_length); }
  const std::string empty_table = dir.file("empty.sqlite");
  exec_sql(empty_table, create_device_table("devices"));

  for (const auto& db : {no_tables, zero_length}) {
    EXPECT_TRUE(get_tables(db).empty()) << db;
    EXPECT_TRUE(get_data(db, {}).empty()) << db;
  }
  EXPECT_THAT(get_tables(empty_table), ElementsAre("devices"));
  EXPECT_TRUE(read_all(empty_table).empty());
  // Reading must not turn the empty file into a database with a header.
  EXPECT_EQ(std::filesystem::file_size(zero_length), 0u);
}

// X'610062' is a, NUL, b: a reader that took the text as a C string would return "a" alone. Blanks
// at the edges, line feeds, umlauts and the empty string must come through unchanged as well.
TEST(Reader, TextIsKeptByteForByte) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, create_device_table("t") +
                   "INSERT INTO t VALUES (CAST(X'610062' AS TEXT), '8', '', '  pad  ', "
                   "'Gerät ÄÖÜß €', 'e', 'f', 'g', 'h', 'i', 'j', 'zeile1\nzeile2');"
                   "CREATE TABLE numbers (kbwID TEXT, serialNo TEXT, vendor TEXT, model TEXT, "
                   "cpuArch TEXT, ramSize TEXT, hddSize TEXT, mac TEXT, os TEXT, hostName TEXT, "
                   "onLine TEXT, notice TEXT);"
                   "INSERT INTO numbers VALUES (1,2,3,4,5,6,7,8,9,10,11,12.5);");
  const auto records = read_all(db);
  ASSERT_EQ(records.size(), 2u);
  // "numbers" sorts before "t", so its row comes first although its table was made second.
  EXPECT_EQ(records[0].kbwID, "1");
  EXPECT_EQ(records[0].notice, "12.5"); // a number put into a TEXT column is stored as text
  const DeviceRecord& r = records[1];
  // The length is given because a std::string made from the bare literal would end at the NUL.
  EXPECT_EQ(r.kbwID, std::string("a\0b", 3));
  EXPECT_EQ(r.serialNo, "8");
  EXPECT_EQ(r.vendor, "");
  EXPECT_EQ(r.model, "  pad  ");
  EXPECT_EQ(r.cpuArch, "Gerät ÄÖÜß €");
  EXPECT_EQ(r.notice, "zeile1\nzeile2");
}

// One value that must stop a load, with the column it is put in and the cause the message has to
// give.
struct RefusedValue {
  // Becomes the suffix of the test's name, where GoogleTest takes letters, digits and underscores
  // and wants no duplicates.
  const char* name;
  const char* column;
  // Place of the column counted from 0. It has to agree with `column`, because the message is
  // checked for both.
  int index;
  // Goes into the INSERT as it stands, so it is an SQL expression and a text would need its own
  // quotes.
  const char* value_sql;
  const char* expected;
};

class RefusedValues : public ::testing::TestWithParam<RefusedValue> {};

// "Aa good" sorts before "Bad room", so a sound table comes before the refused value. The load
// must still stop as a whole, and the message must name the second table.
TEST_P(RefusedValues, StopNamingTableColumnAndCause) {
  const RefusedValue& c = GetParam();
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  // Untyped columns keep each value's own storage class.
  std::string values;
  for (int i = 0; i < static_cast<int>(kDeviceFieldCount); ++i) {
    // For index 5 and value 8 this gives 'ok' five times, then 8, then 'ok' six times. The INSERT
    // needs exactly as many values as the table below has columns, which is twelve.
    values += std::string(i ? ", " : "") + (i == c.index ? c.value_sql : "'ok'");
  }
  exec_sql(db, create_device_table("Aa good") + insert_device("Aa good", "g") +
                   "CREATE TABLE \"Bad room\" (kbwID, serialNo, vendor, model, cpuArch, ramSize, "
                   "hddSize, mac, os, hostName, onLine, notice);"
                   "INSERT INTO \"Bad room\" VALUES (" +
                   values + ");");
  const std::string stop = fixture::stop_message([&] { read_all(db); });
  EXPECT_THAT(stop, HasSubstr("'Bad room'"));
  EXPECT_THAT(stop, HasSubstr(db));
  EXPECT_THAT(stop, HasSubstr("column " + std::to_string(c.index) + " '" + c.column + "'"));
  EXPECT_THAT(stop, HasSubstr(c.expected));
}

// In X'61C328' the byte C3 at offset 1 announces a continuation byte, but 28 is none, hence "byte
// 1". X'EDA080' has the form of a three-byte sequence but encodes the surrogate U+D800, which
// UTF-8 does not allow.
INSTANTIATE_TEST_SUITE_P(
    Reader, RefusedValues,
    ::testing::Values(RefusedValue{"null", "kbwID", 0, "NULL", "storage class NULL"},
                      RefusedValue{"integer", "ramSize", 5, "8", "storage class INTEGER"},
                      RefusedValue{"real", "hddSize", 6, "2.5", "storage class REAL"},
                      RefusedValue{"blob", "mac", 7, "X'0102'", "storage class BLOB"},
                      RefusedValue{"bad_utf8", "notice", 11, "CAST(X'61C328' AS TEXT)",
                                   "not valid UTF-8 (invalid sequence at byte 1)"},
                      RefusedValue{"surrogate", "os", 8, "CAST(X'EDA080' AS TEXT)",
                                   "not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Table b has no rows, so no value in it could cause the stop. SQLite reports an unknown column
// when it prepares the statement, before any row is looked at. The good record of table a must not
// be returned in its place.
TEST(Reader, MissingColumnStopsEvenOnEmptyTable) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, create_device_table("a") + insert_device("a", "a") +
                   "CREATE TABLE b (kbwID TEXT, serialNo TEXT);");
  const std::string stop = fixture::stop_message([&] { read_all(db); });
  EXPECT_THAT(stop, HasSubstr("'b'"));
  EXPECT_THAT(stop, HasSubstr("SQLite error 1:"));
  EXPECT_THAT(stop, HasSubstr("no such column"));
}

// The records come from a state in which the tables were exactly the listed ones, or none come.
TEST(Reader, TablesChangedBetweenCallsStop) {
  // `change` is run between the two calls; `named` is the part of the message that tells which
  // tables came and went.
  struct Case {
    std::string change;
    const char* named;
  };
  // In the second case b still exists and can be read without an SQLite error, but its odd rows
  // are now in c. Reading just the listed tables would lose them silently, so the list itself has
  // to be compared with the file.
  for (const Case& c : {
           Case{"DROP TABLE b;", "('b' went)"},
           // Half of b's records moved to a new table in one commit.
           Case{"BEGIN;" + create_device_table("c") +
                    "INSERT INTO c SELECT * FROM b WHERE rowid % 2;"
                    "DELETE FROM b WHERE rowid % 2; COMMIT;",
                "('c' came)"},
           Case{"ALTER TABLE b RENAME TO c;", "('c' came, 'b' went)"},
       }) {
    TempDir dir;
    const std::string db = dir.file("inv.sqlite");
    exec_sql(db, create_device_table("a") + fixture::devices("b", 10));
    const auto tables = get_tables(db);
    exec_sql(db, c.change);
    // Hands over the list from before the change, as a caller would whose file changed in the
    // meantime.
    const std::string stop = fixture::stop_message([&] { get_data(db, tables); });
    EXPECT_THAT(stop,
                HasSubstr("its tables changed after they were listed " + std::string(c.named)))
        << c.change;
  }
}

// A copy still being made, or one cut short, is shorter than its header says: that is said,
// however much of it is there, and nothing of it is shown.
TEST(Reader, AFileShorterThanItsHeaderSaysIsIncomplete) {
  TempDir dir;
  const std::string whole = dir.file("whole.sqlite");
  // The page size has to be set before the first table is made, or it would not apply to this
  // file. With it, the cuts at 4096 and at size - 4096 fall on page ends.
  exec_sql(whole,
           "PRAGMA page_size = 4096;" + fixture::devices("a", 2000) + fixture::devices("b", 2000));
  const auto size = std::filesystem::file_size(whole);
  // The first page alone, half the file, and all but the last page. The first page holds the
  // header with the page count, so even the shortest piece tells how long the file should be.
  for (const std::uintmax_t cut : {std::uintmax_t{4096}, size / 2, size - 4096}) {
    const std::string db = dir.file("cut.sqlite");
    std::filesystem::copy_file(whole, db, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(db, cut);
    const auto stop = fixture::stop_of([&] { read_all(db); });
    ASSERT_TRUE(stop.has_value()) << "a file cut at " << cut << " loaded";
    EXPECT_EQ(stop->kind(), FailureKind::incomplete) << stop->what();
    EXPECT_THAT(stop->what(), HasSubstr("it is incomplete: still being written or cut short"));
  }
  // The uncut source still loads, so the stops above came from the cut and not from the data.
  EXPECT_EQ(fixture::outcome_of(whole), "4000 records");
}

// SQLite error 26 is SQLITE_NOTADB. The missing file and the folder are to be reported in plain
// words instead of an SQLite code.
TEST(Reader, UnopenableFilesStopWithPathAndCode) {
  TempDir dir;
  const std::string not_a_db = dir.file("notes.txt");
  {
    std::ofstream out(not_a_db);
    out << "This is a text file, long enough to fill a database header and then some more.\n";
  }
  const std::string missing = dir.file("gone.sqlite");
  struct Case {
    std::string path;
    std::string code;
  };
  for (const Case& c :
       {Case{not_a_db, "SQLite error 26:"}, Case{missing, "No such file or directory"},
        Case{dir.path().string(), "it is a folder, not a regular file"}}) {
    const std::string stop = fixture::stop_message([&] { get_tables(c.path); });
    EXPECT_THAT(stop, HasSubstr("'" + c.path + "'"));
    EXPECT_THAT(stop, HasSubstr(c.code));
  }
  // Only a failed open stops a read of no tables.
  EXPECT_THAT(fixture::stop_message([&] { get_data(missing, {}); }),
              HasSubstr("No such file or directory"));
  // SQLite can create a missing database when it opens it, which would leave an empty file where
  // the user mistyped a path.
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the reader created the file";
}

TEST(Reader, OpensExactlyThePathBytesGiven) {
  TempDir dir;
  // Latin-1 "Geräte.sqlite": not UTF-8, yet a valid file name.
  const std::string db = dir.file("Ger\xE4te.sqlite");
  exec_sql(db, create_device_table("a") + insert_device("a", "a"));
  EXPECT_THAT(kbw_ids(read_all(db)), ElementsAre("a-0"));
  // A single entry under the raw name shows that no second file appeared under a converted one.
  EXPECT_EQ(fixture::list_dir(dir.path()), "Ger\xE4te.sqlite\n");
}

// SQLite opens files by paths of at most 504 bytes: the longest loads, one byte more stops with
// the limit and the cure, not with SQLite's bare "unable to open".
TEST(Reader, PathsUpToSQLitesLimitLoadLongerOnesStopNamingIt) {
  TempDir dir;
  const std::string made = dir.file("made.sqlite");
  exec_sql(made, create_device_table("a") + insert_device("a", "a"));
  // Returns the path of a copy of `made` that is exactly `length` bytes long. A folder path of 20
  // bytes and a length of 504 give four rounds of 101 bytes, so 424; a slash, 72 times x and
  // ".sqlite" fill up the remaining 80.
  const auto at_length = [&](std::size_t length) {
    // Symbolic links are resolved first, so the length counted is that of the real path. The
    // number as a folder name keeps the two calls apart.
    std::filesystem::path folder = std::filesystem::canonical(dir.path()) / std::to_string(length);
    while (folder.string().size() + 1 + 100 + 60 < length) {
      // The path is lengthened by folders because a single name may have 255 bytes at most on
      // common Linux file systems. The loop's condition leaves at least 60 bytes for the file name
      // after each round.
      folder /= std::string(100, 'd');
    }
    std::filesystem::create_directories(folder);
    // The 1 is the slash before the name and the 7 is the length of ".sqlite".
    const std::string path =
        (folder / (std::string(length - folder.string().size() - 1 - 7, 'x') + ".sqlite")).string();
    EXPECT_EQ(path.size(), length);
    std::filesystem::copy_file(made, path);
    return path;
  };
  EXPECT_THAT(kbw_ids(read_all(at_length(504))), ElementsAre("a-0"));
  const std::string too_long = at_length(505);
  EXPECT_THAT(fixture::stop_message([&] { get_tables(too_long); }),
              HasSubstr("its path is 505 bytes long, and SQLite opens files by paths of at most "
                        "504 bytes; move or copy it to a folder with a shorter path"));
}

// The part before the NUL is the path of a real database. Passed on as a C string, the path would
// end there and a file other than the one named would load without a word.
TEST(Reader, PathWithNulByteIsRefused) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, create_device_table("a"));
  // The length 2 keeps the NUL and the x; without it the literal would count as empty.
  const std::string with_nul = db + std::string("\0x", 2);
  EXPECT_THAT(fixture::stop_message([&] { get_tables(with_nul); }), HasSubstr("NUL byte"));
  // The path is refused even when no tables are asked for.
  EXPECT_THAT(fixture::stop_message([&] { get_data(with_nul, {}); }), HasSubstr("NUL byte"));
}

TEST(Reader, LeavesTheFileUntouched) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, create_device_table("a") + insert_device("a", "a") + create_device_table("b") +
                   insert_device("b", "b"));
  const std::string before = fixture::read_file_bytes(db);
  // The folder is compared too, as a journal or another side file left by SQLite would not show in
  // the bytes of the database.
  const std::string entries = fixture::list_dir(dir.path());
  EXPECT_EQ(read_all(db).size(), 2u);
  EXPECT_EQ(fixture::read_file_bytes(db), before);
  EXPECT_EQ(fixture::list_dir(dir.path()), entries);
}

// SQLite error 5 is SQLITE_BUSY. The stop must come as an error that names the file, not as an
// empty list.
TEST(Reader, LockHeldPastBusyTimeoutStopsWithBusyCode) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, create_device_table("a") + insert_device("a", "a"));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // Closes the connection even when a failed ASSERT leaves the test early, before the temporary
  // folder is removed.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, &sqlite3_close);
  // In SQLite's default journal mode an exclusive transaction keeps other connections from reading
  // as well as from writing.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string stop = fixture::stop_message([&] { get_tables(db); });
  EXPECT_THAT(stop, HasSubstr("SQLite error 5:"));
  EXPECT_THAT(stop, HasSubstr(db));
  // Ends the transaction and with it the lock. The load that follows must succeed, which shows
  // that the lock alone caused the stop.
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(read_all(db).size(), 1u);
}

} // namespace
} // namespace varnel
