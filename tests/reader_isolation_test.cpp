// Reading leaves everything as it was: one snapshot per load, no file changed or left behind,
// and only regular files taken for inventories.
#include "base/test_points.hpp"
#include "inventory.hpp"
#include "inventory_fixture.hpp"
#include "stepped_writer.hpp"

#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel {
namespace {

using fixture::devices;
using fixture::exec_sql;
using fixture::read_all;
using fixture::read_as_nobody;
using fixture::TempDir;
using ::testing::HasSubstr;

// A process that moves 100 devices between tables a and b in each transaction: every committed
// state holds each device exactly once. Free, it moves until it is killed, each change in a
// connection of its own, whose close puts a WAL file's change into the file and removes its
// -wal and -shm. Stepped, it moves once per step in the connection it keeps, and gives way at
// once where a reader's lock stands in its way.
fixture::Background mover(const std::string& path, fixture::Background::Mode mode) {
  const bool stepped = mode == fixture::Background::Mode::stepped;
  return fixture::Background(
      [path, stepped, db = static_cast<sqlite3*>(nullptr), to_b = true, moved = 0]() mutable {
        do {
          if (db == nullptr) {
            sqlite3_open(path.c_str(), &db);
            sqlite3_busy_timeout(db, stepped ? 0 : 20000);
          }
          const std::string from = to_b ? "a" : "b", to = to_b ? "b" : "a";
          const std::string sql = "BEGIN IMMEDIATE; INSERT INTO " + to + " SELECT * FROM " + from +
                                  " ORDER BY rowid LIMIT 100; DELETE FROM " + from +
                                  " WHERE rowid IN (SELECT rowid FROM " + from +
                                  " ORDER BY rowid LIMIT 100); COMMIT;";
          if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          }
          if (!stepped) {
            sqlite3_close(db);
            db = nullptr;
          }
          if (++moved % 10 == 0) {
            to_b = !to_b;
          }
        } while (!stepped);
      },
      mode);
}

class Snapshot : public ::testing::TestWithParam<const char*> {};

TEST_P(Snapshot, EveryLoadShowsEachDeviceOnce) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, std::string("PRAGMA journal_mode = ") + GetParam() + ";" + devices("a", 1000) +
                   fixture::create_device_table("b"));
  auto moving = mover(db, fixture::Background::Mode::stepped);
  ASSERT_TRUE(moving.ready());
  // Each read tries a move once its snapshot has begun, before its first record: in WAL mode
  // the move commits then, in rollback mode the read's lock holds it off.
  const stepped::StepAt moves(moving, detail::TestPoint::snapshot_begun);
  for (int load = 0; load < 40; ++load) {
    const auto records = read_all(db);
    std::set<std::string> ids;
    for (const auto& record : records) {
      ids.insert(record.kbwID);
    }
    ASSERT_EQ(records.size(), 1000u) << "load " << load;
    ASSERT_EQ(ids.size(), 1000u) << "load " << load;
    ASSERT_TRUE(moving.step()) << "a move between two loads";
  }
  // One more where a WAL file's first move made its -wal under a read in place: read again.
  EXPECT_GE(moves.steps(), 80) << "a move tried in each call's snapshot";
}

INSTANTIATE_TEST_SUITE_P(Reader, Snapshot, ::testing::Values("DELETE", "WAL"));

TEST(ReaderIsolation, CrashedWritersWalStaysAsFound) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, "PRAGMA journal_mode = WAL;" + devices("a", 3));
  // A writer that commits and then dies without closing leaves its frames in the -wal.
  ASSERT_TRUE(fixture::crashed_wal_writer(db, "DELETE FROM a WHERE kbwID = 'dev-0';"));
  const std::string wal = db + "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  const std::string db_before = fixture::read_file_bytes(db);
  const std::string wal_before = fixture::read_file_bytes(wal);

  for (int load = 0; load < 2; ++load) { // the first load and a refresh
    EXPECT_EQ(read_all(db).size(), 2u) << "the committed delete is read through the -wal";
  }
  // An SQLite URI goes to SQLite unchecked, companions included, and is read the same way.
  EXPECT_EQ(read_all("file:" + db).size(), 2u);
  EXPECT_EQ(fixture::read_file_bytes(db), db_before);
  EXPECT_EQ(fixture::read_file_bytes(wal), wal_before);
}

TEST(ReaderIsolation, WalInventoryOfAnotherUserGetsNoFilesBesideIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  TempDir dir;
  // A shared folder, as /tmp: everyone may create files, only their owners remove them.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
  const std::string wal_db = dir.file("wal.sqlite");
  const std::string plain_db = dir.file("plain.sqlite");
  exec_sql(wal_db, "PRAGMA journal_mode = WAL;" + devices("a", 2));
  exec_sql(plain_db, devices("a", 2));
  const std::string entries = fixture::list_dir(dir.path());

  // Without a -wal, every committed change is in the file: read without making -wal or -shm.
  EXPECT_EQ(read_as_nobody(wal_db), "2 records");
  EXPECT_EQ(read_as_nobody(plain_db), "2 records");
  EXPECT_EQ(fixture::list_dir(dir.path()), entries);
  exec_sql(wal_db, "INSERT INTO a SELECT * FROM a;"); // the owner can still write

  // A folder nobody may not write, with a file nobody may write: SQLite could make no -shm.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(wal_db, std::filesystem::perms(0666));
  EXPECT_EQ(read_as_nobody(wal_db), "4 records");
  EXPECT_EQ(fixture::list_dir(dir.path()), entries);
}

// A crashed writer's rollback journal is never rolled back by the reader, whoever reads: the
// load stops with SQLite's 776 (SQLITE_READONLY_ROLLBACK), and the owner's sqlite3 restores the
// state last committed, as the stop advises.
TEST(ReaderIsolation, HotJournalIsNeverRolledBackByTheReader) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, "PRAGMA cache_size = 1;" + devices("a", 2000));
  // A tiny cache spills changed pages into the file before the commit that never comes.
  ASSERT_TRUE(fixture::crashed_mid_change(db, "UPDATE a SET notice = 'half done';"));
  ASSERT_TRUE(std::filesystem::exists(db + "-journal"));
  const std::string db_before = fixture::read_file_bytes(db);
  const std::string journal_before = fixture::read_file_bytes(db + "-journal");

  EXPECT_THAT(read_as_nobody(db), HasSubstr("SQLite error 776"));
  EXPECT_THAT(fixture::outcome_of(db), HasSubstr("never rolls it back"));
  EXPECT_EQ(fixture::read_file_bytes(db), db_before);
  EXPECT_EQ(fixture::read_file_bytes(db + "-journal"), journal_before);

  exec_sql(db, "PRAGMA quick_check;"); // the owner opens it once with SQLite
  const auto records = read_all(db);
  ASSERT_EQ(records.size(), 2000u);
  EXPECT_EQ(records.back().notice, "") << "rolled back to the last commit";
  EXPECT_EQ(fixture::list_dir(dir.path()), "inv.sqlite\n");
}

// Makes `folder` read-only for this process alone, in a mount namespace of its own, as a
// read-only medium is: call it in a child.
bool mount_read_only(const std::filesystem::path& folder) {
  const char* name = folder.c_str();
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(name, name, nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, name, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST(ReaderIsolation, WalInventoryOnReadOnlyMediaIsRead) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount";
  }
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, "PRAGMA journal_mode = WAL;" + devices("a", 2) + devices("b", 1));
  const std::string entries = fixture::list_dir(dir.path());
  // The folder mounted read-only in a mount namespace of a child of its own.
  const fixture::ChildOutcome outcome = fixture::run_in_child([&] {
    if (!mount_read_only(dir.path())) {
      return std::string("no mount");
    }
    return fixture::outcome_of(db);
  });
  if (outcome.output == "no mount") {
    GTEST_SKIP() << "this machine allows no private mount";
  }
  EXPECT_EQ(outcome.output, "3 records");
  EXPECT_EQ(fixture::list_dir(dir.path()), entries);
}

// Read-only media whose file a writer elsewhere changes during the load: every load is exact,
// or stops because the inventory changed; never a torn list or a false "malformed".
TEST(ReaderIsolation, ReadOnlyMediaChangedElsewhereGivesExactLoadsOrAStop) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount";
  }
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db,
           "PRAGMA journal_mode = WAL;" + devices("a", 1000) + fixture::create_device_table("b"));
  // A writer outside the read-only view, so that the reader sees the file alone.
  const auto writer = mover(db, fixture::Background::Mode::free);
  ASSERT_TRUE(writer.ready());
  const fixture::ChildOutcome outcome = fixture::run_in_child([&] {
    if (!mount_read_only(dir.path())) {
      return std::string("no mount");
    }
    int exact = 0;
    for (int load = 0; load < 40; ++load) {
      std::string result;
      try {
        const auto records = read_all(db);
        std::set<std::string> ids;
        for (const auto& record : records) {
          ids.insert(record.kbwID);
        }
        if (records.size() == 1000 && ids.size() == 1000) {
          ++exact;
          continue;
        }
        result = std::to_string(records.size()) + " records";
      } catch (const InventoryError& e) {
        result = e.what();
        if (result.find("changed while it was") != std::string::npos ||
            result.find("without its -shm index") != std::string::npos ||
            result.find("SQLite error 264") != std::string::npos) { // its -shm needs a writer
          continue;
        }
      }
      return "load " + std::to_string(load) + ": " + result;
    }
    return std::string("exact or stopped");
  });
  if (outcome.output == "no mount") {
    GTEST_SKIP() << "this machine allows no private mount";
  }
  EXPECT_EQ(outcome.output, "exact or stopped");
}

TEST(ReaderIsolation, OnlyRegularFilesAreInventories) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, devices("a", 2));
  const std::string link = dir.file("link.sqlite");
  std::filesystem::create_symlink(db, link);

  struct Case {
    std::string path, expected;
  };
  std::vector<Case> cases = {
      {"/dev/null", "a character device, not a regular file"},
      {"/dev/zero", "a character device, not a regular file"},
      {"/proc/self/status", "a file of the kernel"}, // poses as an empty regular file
      {fifo, "a named pipe, not a regular file"},
      {dir.path().string(), "a folder, not a regular file"},
      {link, "2 records"},
  };
  if (const std::string sys_file = "/sys/kernel/mm/transparent_hugepage/enabled";
      std::filesystem::exists(sys_file)) {
    cases.push_back({sys_file, "a file of the kernel"});
  }
  // A block device node (of the first loop device) where this machine lets us make one.
  if (const std::string block = dir.file("block");
      mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    cases.push_back({block, "a block device, not a regular file"});
  }
  for (const Case& c : cases) {
    EXPECT_THAT(fixture::outcome_of(c.path), HasSubstr(c.expected)) << c.path;
  }
}

} // namespace
} // namespace varnel
