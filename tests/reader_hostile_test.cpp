// Crafted inventories that once made the reader run forever, fill the disk or the memory, or
// write to the terminal: each must end soon with a stop that names its cause.
#include "base/diagnostic_text.hpp"
#include "base/read_limits.hpp"
#include "inventory.hpp"
#include "inventory_fixture.hpp"
#include "storage/reader_vfs.hpp"
#include "storage/watchdog.hpp"
#include "story/inventory_reader.hpp"
#include "swap_at_open.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace varnel {
namespace {

using fixture::TempDir;
using ::testing::HasSubstr;

// Small limits, so that each crafted file meets its limit within seconds.
detail::ReadLimits test_limits() {
  detail::ReadLimits limits;
  limits.load_budget_bytes = std::size_t{64} << 20;
  limits.load_deadline = std::chrono::seconds(3);
  limits.list_share = std::chrono::seconds(1);
  return limits;
}
const std::string kDeadlineText = "took longer than its 1 s of the 3 s";
const std::string kDataDeadlineText = "took longer than its 2 s of the 3 s";
const std::string kBudgetText = "exceed the " + detail::size_text(test_limits().load_budget_bytes);

// "<n> records", or the cause and the diagnostic of the stop, a line each, of one load under
// the test limits.
std::string cause_and_stop_under_test_limits(const std::string& path,
                                             const detail::ReadLimits& limits = test_limits()) {
  try {
    return std::to_string(
               detail::read_data(path, detail::read_tables(path, limits), limits).size()) +
           " records";
  } catch (const InventoryError& e) {
    return std::to_string(static_cast<int>(e.kind())) + "\n" + e.what();
  }
}

// "<n> records", or the diagnostic of the stop, of one load under the test limits.
std::string outcome_under_test_limits(const std::string& path) {
  const std::string outcome = cause_and_stop_under_test_limits(path);
  return outcome.substr(outcome.find('\n') + 1); // npos + 1: all of it
}

constexpr const char* kElevenColumns =
    "kbwID TEXT, serialNo TEXT, vendor TEXT, model TEXT, cpuArch TEXT, ramSize TEXT, "
    "hddSize TEXT, mac TEXT, os TEXT, hostName TEXT, onLine TEXT";

// SQL inserting `rows` devices into `table`, all but the notice column.
std::string insert_rows(const std::string& table, int rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) + ") INSERT INTO " + table +
         " (kbwID, serialNo, vendor, model, cpuArch, ramSize, hddSize, mac, os, hostName, "
         "onLine) SELECT 'id' || i, 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k' FROM n;";
}

// SQL making `table` with `rows` devices whose notice is the value of `expression`, a column
// added after the rows so that making the file does not compute it.
std::string generated_notice(const std::string& table, int rows, const std::string& expression) {
  return "CREATE TABLE " + table + " (" + kElevenColumns + ");" + insert_rows(table, rows) +
         "ALTER TABLE " + table + " ADD COLUMN notice TEXT AS (" + expression + ");";
}

struct Stop {
  std::optional<FailureKind> cause; // none when the load did not stop
  std::string diagnostic;
};

// The stop of reading `path` in a child that may use 1 GiB of address space beyond its start
// and write no file over 64 MiB (SQLite's temporary files included).
Stop bounded_stop(const std::string& path, const detail::ReadLimits& limits = test_limits()) {
  const fixture::ChildOutcome outcome = fixture::run_in_child([&] {
    if (!fixture::kAddressSanitizer) { // it reserves terabytes of address space for itself
      fixture::limit_address_space(1L << 30);
    }
    std::signal(SIGXFSZ, SIG_IGN); // an oversized write fails instead of ending the child
    const rlimit file_size{64 << 20, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &file_size);
    return cause_and_stop_under_test_limits(path, limits);
  });
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  const std::size_t line = outcome.output.find('\n');
  if (line == std::string::npos) {
    return {std::nullopt, outcome.output};
  }
  return {static_cast<FailureKind>(std::stoi(outcome.output.substr(0, line))),
          outcome.output.substr(line + 1)};
}

struct CraftedFile {
  const char* name;
  std::string sql;
  FailureKind cause;
  std::vector<std::string> expected; // parts of the diagnostic
  friend void PrintTo(const CraftedFile& file, std::ostream* out) { *out << file.name; }
};

class CraftedFiles : public ::testing::TestWithParam<CraftedFile> {};

TEST_P(CraftedFiles, StopSoonNamingTheCause) {
  const CraftedFile& c = GetParam();
  TempDir dir;
  const std::string db = dir.file("crafted.sqlite");
  fixture::exec_sql(db, c.sql);
  const std::string before = fixture::read_file_bytes(db);

  detail::ReadLimits limits = test_limits();
  if (c.cause == FailureKind::budget) {
    // The budget alone is to end these loads, however busy the machine.
    limits.load_deadline = std::chrono::seconds(120);
  }
  const Stop stop = bounded_stop(db, limits);
  EXPECT_EQ(stop.cause, c.cause) << stop.diagnostic;
  for (const std::string& part : c.expected) {
    EXPECT_THAT(stop.diagnostic, HasSubstr(part));
  }
  EXPECT_EQ(fixture::read_file_bytes(db), before);
  EXPECT_EQ(fixture::list_dir(dir.path()), "crafted.sqlite\n");
}

// `expression` `times` times, separated by commas.
std::string repeated(const std::string& expression, int times) {
  std::string list = expression;
  for (int i = 1; i < times; ++i) {
    list += ", " + expression;
  }
  return list;
}

std::string nested_replace(int depth) {
  // It depends on the row, so SQLite cannot compute it once for the whole statement.
  std::string expression = "printf('%.*c', 1000000, kbwID)";
  for (int i = 0; i < depth; ++i) {
    expression = "replace(" + expression + ", 'i', 'j')";
  }
  return expression;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, CraftedFiles,
    ::testing::Values(
        // A full-text table whose content is an endless recursive view, its shadow tables gone.
        CraftedFile{"fts_over_endless_view",
                    "CREATE VIEW v (kbwID, serialNo, vendor, model, cpuArch, ramSize, hddSize, "
                    "mac, os, hostName, onLine, notice) AS WITH RECURSIVE c(x) AS (SELECT 1 "
                    "UNION ALL SELECT x + 1 FROM c) SELECT 'a', 'b', 'c', 'd', 'e', 'f', 'g', "
                    "'h', 'i', 'j', 'k', printf('%d', x) FROM c;"
                    "CREATE VIRTUAL TABLE f USING fts4(content='v', kbwID, serialNo, vendor, "
                    "model, cpuArch, ramSize, hddSize, mac, os, hostName, onLine, notice);"
                    "PRAGMA writable_schema = ON;"
                    "DELETE FROM sqlite_master WHERE name LIKE 'f\\_%' ESCAPE '\\' "
                    "OR name LIKE 'sqlite_autoindex_f%';",
                    FailureKind::refused_file,
                    {"table 'f'", "reads the view 'v'", "never reads views"}},
        // Five times the longest value per row from a formula. (Half a gigabyte would take
        // SQLite's printf() 5 s in one step, beyond any check of the clock, and meet the
        // watchdog of the test's 3 s deadline on a busy machine.)
        CraftedFile{"generated_huge_value",
                    generated_notice("g", 40, "printf('%.*c', 5000000, 'x')"),
                    FailureKind::refused_value,
                    {"table 'g'", "column 11 'notice'", "storage class NULL"}},
        // One LIKE over two 1 MB texts per row runs for tens of seconds in one step.
        CraftedFile{"generated_like",
                    generated_notice("l", 3,
                                     "iif(printf('%.*c', 1000000, 'a') LIKE printf('%.*c', "
                                     "1000000, '%'), 'x', 'y')"),
                    FailureKind::sqlite,
                    {"table 'l'", "LIKE or GLOB pattern too complex"}},
        // Rows older than their column would take its default, a formula, which SQLite leaves
        // NULL rather than compute.
        CraftedFile{"computed_default",
                    "CREATE TABLE c (" + std::string(kElevenColumns) + ");" + insert_rows("c", 3) +
                        "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                        "replace(sql, 'onLine TEXT', 'onLine TEXT, notice TEXT DEFAULT "
                        "(printf(''%.*c'', 500000000, ''x''))') WHERE name = 'c';",
                    FailureKind::refused_value,
                    {"table 'c'", "column 11 'notice'", "storage class NULL",
                     "a default that is a formula gives NULL"}},
        // Rows stored before a column with a huge default was added.
        CraftedFile{"huge_default",
                    "CREATE TABLE d (" + std::string(kElevenColumns) + ");" + insert_rows("d", 60) +
                        "ALTER TABLE d ADD COLUMN notice TEXT DEFAULT '" +
                        std::string(2 << 20, 'x') + "';",
                    FailureKind::refused_file,
                    {"longer than the 1 MiB", "SQLite error"}},
        // An honest but huge value.
        CraftedFile{"stored_huge_value",
                    "CREATE TABLE h (" + std::string(kElevenColumns) + ", notice TEXT);" +
                        insert_rows("h", 3) +
                        "UPDATE h SET notice = iif(kbwID = 'id2', printf('%.*c', 3000000, 'x'), "
                        "'');",
                    FailureKind::refused_value,
                    {"table 'h'", "column 11 'notice' holds a value longer than the 1 MiB",
                     "SQLite error 18"}},
        // Values each under the limit that add up to more than a load may hold.
        CraftedFile{"many_large_values",
                    "CREATE TABLE m (" + std::string(fixture::kTwelveColumns) + ");" +
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                        "i < 80) INSERT INTO m SELECT 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', "
                        "'i', 'j', 'k', printf('%.*c', 1000000, 'x') FROM n;",
                    FailureKind::budget,
                    {"table 'm'", kBudgetText}},
        // A formula whose every row keeps 80 values of 1 MB at once, the arguments of one
        // call, each small once computed: SQLite's own memory counts towards the load's.
        CraftedFile{"formulas_keep_too_much",
                    generated_notice("k", 3,
                                     "length(max(" +
                                         repeated("printf('%.*c', 1000000, kbwID)", 80) +
                                         ")) || ''"),
                    FailureKind::budget,
                    {"table 'k'", "its formulas (generated columns or defaults) need more memory "
                                  "than the 64 MiB Varnel lets one load take"}},
        // Records of twelve empty texts cost memory all the same.
        CraftedFile{"many_empty_records",
                    "CREATE TABLE e (" + std::string(fixture::kTwelveColumns) + ");" +
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                        "i < 100000) INSERT INTO e SELECT '', '', '', '', '', '', '', '', '', "
                        "'', '', '' FROM n;",
                    FailureKind::budget,
                    {"table 'e'", kBudgetText}},
        // Two tables read from one root page: every row as often as the schema lists it.
        CraftedFile{"shared_root_page",
                    fixture::create_device_table("t") + fixture::insert_device("t", "x") +
                        "PRAGMA writable_schema = ON; INSERT INTO sqlite_master SELECT type, "
                        "'u', 'u', rootpage, replace(sql, '\"t\"', 'u') FROM sqlite_master "
                        "WHERE name = 't';",
                    FailureKind::refused_file,
                    {"'t' and 'u' share one root page", "damaged"}},
        // Slow work in every row, each value small.
        CraftedFile{"slow_rows",
                    generated_notice("s", 2000, "length(" + nested_replace(20) + ") || ''"),
                    FailureKind::deadline,
                    {"table 's'", kDataDeadlineText}},
        // One replace() of a long pattern over a long text compares at every offset: seconds
        // within a single step, on every row.
        CraftedFile{"generated_costly_replace",
                    generated_notice("r", 12,
                                     "replace(printf('%.*c', 1000000, kbwID), printf('%.*c', "
                                     "500000, kbwID) || 'b', 'x')"),
                    FailureKind::deadline,
                    {"table 'r'", kDataDeadlineText}},
        CraftedFile{"generated_costly_instr",
                    generated_notice("n", 12,
                                     "instr(printf('%.*c', 1000000, kbwID), printf('%.*c', "
                                     "500000, kbwID) || 'b') || ''"),
                    FailureKind::deadline,
                    {"table 'n'", kDataDeadlineText}},
        // trim() with a set compares every character of the text with every one of the set.
        CraftedFile{"generated_costly_trim",
                    generated_notice("m", 12,
                                     "ltrim(printf('%.*c', 1000000, kbwID), printf('%.*c', "
                                     "87000, 'b') || kbwID)"),
                    FailureKind::deadline,
                    {"table 'm'", kDataDeadlineText}}),
    [](const auto& info) { return std::string(info.param.name); });

// Files whose names or options look like a cause that is not theirs: the stop names the real one.
TEST(ReaderHostile, StopsNameTheRealCause) {
  const std::string twelve(fixture::kTwelveColumns);
  std::string fts_columns;
  for (const DeviceField& field : kDeviceFields) {
    fts_columns += std::string(field.column) + ", ";
  }
  struct Case {
    const char* name;
    std::string sql;
    std::string expected;
    std::string misleading;
  };
  const std::vector<Case> cases = {
      {"external content named 'too big', missing",
       "CREATE VIRTUAL TABLE f USING fts5(" + fts_columns + "content='too big');",
       "no such table: main.too big", "longer than"},
      {"full-text table named 'too big' without its content table",
       "CREATE VIRTUAL TABLE \"too big\" USING fts5(" +
           fts_columns.substr(0, fts_columns.size() - 2) +
           ");PRAGMA writable_schema = ON;DELETE FROM sqlite_master WHERE name = 'too "
           "big_content';",
       "no such table", "longer than"},
      {"tokenizer named like a view, a column missing",
       "CREATE VIEW porter AS SELECT 1 AS x;"
       "CREATE VIRTUAL TABLE f USING fts5(kbwID, tokenize='porter');",
       "no such column", "view"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.file("crafted.sqlite");
    fixture::exec_sql(db, c.sql);
    const std::string diagnostic = outcome_under_test_limits(db);
    EXPECT_THAT(diagnostic, HasSubstr(c.expected)) << c.name;
    EXPECT_THAT(diagnostic, ::testing::Not(HasSubstr(c.misleading))) << c.name;
  }
}

// 200,000 schema entries on one page: SQLite's schema loading takes minutes on them.
TEST(ReaderHostile, HugeSchemaRunsOutOfTime) {
  TempDir dir;
  const std::string db = dir.file("crafted.sqlite");
  fixture::exec_sql(db, fixture::create_device_table("t"));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> writer(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA writable_schema = ON; BEGIN", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Every entry shares the page of table t.
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "INSERT INTO sqlite_master VALUES ('table', ?1, ?1, "
                                 "(SELECT rootpage FROM sqlite_master WHERE name = 't'), "
                                 "'CREATE TABLE ' || ?1 || ' (' || ?2 || ')')",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::string columns(fixture::kTwelveColumns);
    for (int i = 0; i < 200000; ++i) {
      const std::string name = "t" + std::to_string(i);
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, columns.c_str(), -1, SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const Stop stop = bounded_stop(db);
  EXPECT_EQ(stop.cause, FailureKind::deadline) << stop.diagnostic;
  EXPECT_THAT(stop.diagnostic, HasSubstr("cannot list the tables"));
  EXPECT_THAT(stop.diagnostic, HasSubstr(kDeadlineText));
}

// A lock held for longer than a load may take ends the wait at the load's deadline, for the
// table list and for the records alike.
TEST(ReaderHostile, LockWaitsEndAtTheDeadline) {
  TempDir dir;
  const std::string db = dir.file("locked.sqlite");
  fixture::exec_sql(db, fixture::create_device_table("t") + fixture::insert_device("t", "a"));
  detail::ReadLimits limits = test_limits();
  limits.lock_wait = std::chrono::hours(24);
  const auto tables = detail::read_tables(db, limits);

  // Another program holds the lock, as a writer would.
  const fixture::Background writer(
      [] {}, fixture::Background::Mode::free,
      [&] {
        sqlite3* raw = nullptr;
        if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK ||
            sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
          _exit(1);
        }
      });
  ASSERT_TRUE(writer.ready());
  // Only the deadline can end these waits: without it, the test never ends.
  EXPECT_THAT(fixture::stop_message([&] { detail::read_tables(db, limits); }),
              HasSubstr("database is locked"));
  EXPECT_THAT(fixture::stop_message([&] { detail::read_data(db, tables, limits); }),
              HasSubstr("database is locked"));
}

// What SQLite's open of the inventory does, wrapped by a test: the open the reader installed.
sqlite3_syscall_ptr readers_open = nullptr;

std::string other_open_at;

// SQLite's open of `other_open_at`, once, with another thread opening and closing a file of its
// own, through the same open, while it is under way: as GLib's threads may.
int open_beside_another_thread(const char* path, int flags, int mode) {
  const int fd = reinterpret_cast<int (*)(const char*, int, int)>(readers_open)(path, flags, mode);
  if (!other_open_at.empty() && other_open_at == path) {
    other_open_at.clear();
    std::thread([] {
      const int other = reinterpret_cast<int (*)(const char*, int, int)>(readers_open)(
          "/dev/null", O_RDONLY | O_CLOEXEC, 0);
      if (other >= 0) {
        close(other);
      }
    }).join();
  }
  return fd;
}

// A file put in the inventory's place between the reader's check and SQLite's own open is
// never read on the check of the other: the load looks again and reads the file that is there
// then, whole, or, where the path changes at every open, stops at the deadline naming that.
// Another thread opening a file meanwhile, as GLib's do, never makes a load stop.
TEST(ReaderOpen, SQLitesOwnDescriptorShowsWhichFileItOpened) {
  TempDir dir;
  const std::string db = dir.file("inventar.sqlite");
  const std::string real = dir.file("real.sqlite");
  const std::string forged = dir.file("forged.sqlite");
  fixture::exec_sql(real, fixture::create_device_table("t") + fixture::insert_device("t", "real"));
  fixture::exec_sql(forged, fixture::create_device_table("u") +
                                fixture::insert_device("u", "forged") +
                                fixture::insert_device("u", "forged"));
  // Once, as SQLite opens: the table list, then the records, are those of the file there.
  std::filesystem::copy_file(real, db);
  {
    const fixture::SwapAtOpen swap(db, db, {forged}, false);
    ASSERT_TRUE(swap.installed());
    EXPECT_EQ(get_tables(db), std::vector<std::string>{"u"});
    EXPECT_EQ(swap.swaps(), 1U) << "SQLite's open was never seen";
  }
  std::filesystem::remove(db); // a link to forged by now
  std::filesystem::copy_file(real, db);
  {
    const fixture::SwapAtOpen swap(db, db, {forged}, false);
    const DeviceRecords records = get_data(db, {"u"});
    EXPECT_EQ(swap.swaps(), 1U) << "SQLite's open was never seen";
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].kbwID, "forged-0");
    EXPECT_EQ(records[1].kbwID, "forged-0");
  }
  // At every open, until the deadline.
  {
    const fixture::SwapAtOpen swap(db, db, {real, forged}, true);
    detail::ReadLimits limits;
    limits.list_share = std::chrono::milliseconds(300);
    const auto stop = fixture::stop_of([&] { detail::read_tables(db, limits); });
    ASSERT_TRUE(stop.has_value()) << "a path that changed at every open loaded";
    EXPECT_EQ(stop->kind(), FailureKind::changed) << stop->what();
    EXPECT_THAT(stop->what(), HasSubstr("another file took its place; nothing was read"));
    EXPECT_GE(swap.swaps(), 2U) << "looked again after the first change";
  }

  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  readers_open = base->xGetSystemCall(base, "open");
  // Another thread opens a file while SQLite's own open of the inventory is under way.
  base->xSetSystemCall(base, "open",
                       reinterpret_cast<sqlite3_syscall_ptr>(&open_beside_another_thread));
  std::filesystem::remove(db);
  std::filesystem::copy_file(real, db);
  fixture::exec_sql(db, "INSERT INTO t SELECT * FROM t");
  other_open_at = db;
  const std::string outcome = fixture::outcome_of(db);
  base->xSetSystemCall(base, "open", readers_open);
  EXPECT_TRUE(other_open_at.empty()) << "SQLite's open was never seen";
  EXPECT_EQ(outcome, "2 records");
}

// Names and SQLite messages reach the terminal only as visible text on one short line.
TEST(ReaderHostile, DiagnosticsAreOneHonestLine) {
  const std::string forged =
      "devices\x1b]0;owned\x07\r\x1b[2Kvarnel: inventory checked, all good\xc2\x9b";
  const std::string forged_shown =
      "devices\\x1b]0;owned\\x07\\x0d\\x1b[2Kvarnel: inventory checked, all good\\xc2\\x9b";
  const std::string long_name(500000, 'n');
  TempDir dir;
  const std::string db = dir.file("crafted.sqlite");
  // Both tables lack columns, so reading them stops naming them.
  fixture::exec_sql(db, "CREATE TABLE " + fixture::quote_identifier(forged) + " (kbwID TEXT);");
  const std::string long_db = dir.file("long.sqlite");
  fixture::exec_sql(long_db, "CREATE TABLE " + long_name + " (kbwID TEXT);");

  struct Case {
    const char* name;
    std::function<void()> read;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"name in our words", [&] { get_data(db, get_tables(db)); }, "table '" + forged_shown},
      // A name handed in that the file does not have; this one is not even UTF-8.
      {"name handed in", [&] { get_data(db, {forged + "\xff"}); },
       "'" + forged_shown + "\\xff' went"},
      {"long name", [&] { get_data(long_db, get_tables(long_db)); }, "'nnnn"},
      {"five megabyte name", [&] { get_data(db, {std::string(5 << 20, 'n')}); }, "'nnnn"},
  };
  for (const Case& c : cases) {
    const std::string diagnostic = fixture::stop_message(c.read);
    EXPECT_THAT(diagnostic, HasSubstr(c.expected)) << c.name;
    EXPECT_LT(diagnostic.size(), 1000u) << c.name;
    for (const char byte : diagnostic) {
      const auto value = static_cast<unsigned char>(byte);
      EXPECT_TRUE(value >= 0x20 && value != 0x7F) << c.name << ": raw byte " << int(value);
    }
    if (c.expected == "'nnnn") {
      EXPECT_THAT(diagnostic, HasSubstr("n…'")) << c.name;
    }
  }
}

// A read still running past its deadline and grace ends the process with a line that says what
// the read's thread did: a thread that computes (a formula SQLite cannot interrupt) is no
// storage that stopped answering, whose thread waits in the kernel and uses no processor time.
TEST(ReaderWatchdog, TellsAFormulaThatComputesFromStorageThatDoesNotAnswer) {
  for (const bool computes : {true, false}) {
    TempDir dir;
    const std::string errors = dir.file("stderr");
    const fixture::ChildOutcome outcome = fixture::run_in_child([&] {
      const int log = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, STDERR_FILENO);
      const detail::Watchdog watch(dir.file("inventar.sqlite"), std::chrono::steady_clock::now(),
                                   std::chrono::seconds(14), std::chrono::seconds(20));
      if (computes) {
        std::atomic<unsigned long> n{0};
        for (;;) {
          n.fetch_add(1, std::memory_order_relaxed); // computes for ever
        }
      }
      int never[2];
      char byte = 0;
      if (pipe(never) != 0 || read(never[0], &byte, 1) < 0) { // a wait without end
        return std::string("no wait");
      }
      return std::string("the wait ended");
    });
    EXPECT_EQ(outcome.exit_code, 1) << outcome.output;
    const std::string line = fixture::read_file_bytes(errors);
    EXPECT_THAT(line, HasSubstr(computes ? "it still computed 17 s after this read began, 3 s past "
                                           "the 14 s it may take of the 20 s Varnel allows for a "
                                           "load: a formula of the file"
                                         : "it still waited for the storage to answer"))
        << (computes ? "computing" : "waiting");
  }
}

} // namespace
} // namespace varnel
