// Inventories on shared folders, as schools run them: reached through links, written by
// colleagues granted by ACLs and groups, owners known only by number, restored with cp, and
// files planted beside them. A legitimate load succeeds; the inventory's bytes never change; no
// load hangs; no load shows a mixture as a success.
#include "base/read_limits.hpp"
#include "base/test_points.hpp"
#include "inventory.hpp"
#include "inventory_fixture.hpp"
#include "sql/sqlite_connection.hpp"
#include "story/inventory_reader.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel {
namespace {

using fixture::devices;
using fixture::exec_sql;
using fixture::TempDir;
using ::testing::HasSubstr;

// Users and groups with no entry in /etc/passwd or /etc/group, as on a copied disk.
constexpr uid_t kOwner = 4100, kColleague = 4101, kStranger = 4102;
constexpr gid_t kStaff = 4500;
// A user /etc/passwd lists, in none of the groups above.
constexpr uid_t kDaemon = 1;

// "<n> records" or the stop of one load as `uid`, in a child that a hang cannot outlive.
std::string load_as(const std::string& path, uid_t uid, gid_t gid) {
  const auto outcome = fixture::run_as({uid, gid}, [&] {
    alarm(60);
    return fixture::outcome_of(path);
  });
  return outcome.exit_code == 0 ? outcome.output : "the load did not end: " + outcome.output;
}

// Another process, run as `uid` and `gid`, that does `work` and then waits to be killed; an
// `endless` work is started after the process says it is ready.
fixture::Background process(uid_t uid, gid_t gid, const std::function<void()>& work,
                            bool endless = false) {
  using fixture::Background;
  if (endless) {
    return Background(work, Background::Mode::free, {}, Background::User{uid, gid});
  }
  return Background([] {}, Background::Mode::free, work, Background::User{uid, gid});
}

// An editor that keeps the WAL inventory open after committing `sql`, its change only in the
// -wal.
void open_editor(const std::string& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_exec(raw, ("PRAGMA wal_autocheckpoint = 0;" + sql).c_str(), nullptr, nullptr, nullptr);
}

// A rollback journal of a writer that crashed in the middle of a change to `db`.
void crash_in_change(const std::string& db) {
  exec_sql(db, "PRAGMA cache_size = 1;" + devices("z", 500));
  ASSERT_TRUE(fixture::crashed_mid_change(db, "UPDATE z SET notice = 'half';"));
  ASSERT_TRUE(std::filesystem::exists(db + "-journal"));
}

class SharedFolder : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to act as other users";
    }
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(share_);
  }
  // The share's folder and the inventory in it, owned by `uid`:`gid` with the given modes.
  void own(uid_t uid, gid_t gid, mode_t folder_mode, mode_t file_mode) {
    ASSERT_EQ(chown(share_.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(share_.c_str(), folder_mode), 0);
    ASSERT_EQ(chown(db_.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(db_.c_str(), file_mode), 0);
  }
  void remember() { before_ = fixture::read_file_bytes(db_); }
  // Compared whole, not printed: the bytes of a database say nothing in a test's log.
  void expect_unchanged() {
    EXPECT_TRUE(fixture::read_file_bytes(db_) == before_) << db_ << " changed";
  }

  TempDir dir_;
  std::filesystem::path share_ = dir_.path() / "share";
  std::string db_ = (share_ / "inv.sqlite").string();
  std::string link_ = dir_.file("Inventar.sqlite"); // the shortcut users open
  std::string before_;
};

TEST_F(SharedFolder, ThroughALinkTheCompanionsBesideTheTargetCount) {
  std::filesystem::create_symlink(db_, link_);
  // A crashed writer's -wal beside the target: read through, neither file rewritten.
  exec_sql(db_, "PRAGMA journal_mode = WAL;" + devices("a", 3));
  ASSERT_TRUE(fixture::crashed_wal_writer(db_, "DELETE FROM a WHERE kbwID = 'dev-0';"));
  remember();
  const std::string wal = fixture::read_file_bytes(db_ + "-wal");
  EXPECT_EQ(fixture::outcome_of(link_), "2 records");
  expect_unchanged();
  EXPECT_EQ(fixture::read_file_bytes(db_ + "-wal"), wal);

  // The owner's editor keeps it open in WAL mode; a user who may only read opens the link.
  std::filesystem::remove(db_ + "-wal");
  std::filesystem::remove(db_ + "-shm");
  std::filesystem::remove(db_);
  exec_sql(db_, "PRAGMA journal_mode = WAL;" + devices("a", 3));
  own(kOwner, kOwner, 0755, 0644);
  const auto editor =
      process(kOwner, kOwner, [&] { open_editor(db_, "DELETE FROM a WHERE rowid = 1;"); });
  ASSERT_TRUE(editor.ready());
  remember();
  EXPECT_EQ(load_as(link_, fixture::kNobody, fixture::kNobody), "2 records");
  expect_unchanged();
}

TEST_F(SharedFolder, ThroughALinkAJournalPlantedByAnotherUserStops) {
  std::filesystem::create_symlink(db_, link_);
  exec_sql(db_, devices("a", 2));
  own(kOwner, kOwner, 01777, 0644);
  // A genuine hot journal of another inventory, planted by a stranger under the right name.
  const std::string other = dir_.file("other.sqlite");
  crash_in_change(other);
  std::filesystem::copy_file(other + "-journal", db_ + "-journal");
  ASSERT_EQ(chown((db_ + "-journal").c_str(), kStranger, kStranger), 0);
  remember();
  EXPECT_THAT(load_as(link_, kOwner, kOwner), HasSubstr("belongs to the user with id 4102"));
  expect_unchanged();
}

// A -wal is read, never copied in: one planted by someone who may not write the inventory
// would show records nobody wrote.
TEST_F(SharedFolder, AWalPlantedByAStrangerIsNotRead) {
  exec_sql(db_, "PRAGMA journal_mode = WAL;" + devices("a", 3));
  ASSERT_TRUE(fixture::crashed_wal_writer(db_, "UPDATE a SET notice = 'forged';"));
  own(kOwner, kOwner, 01777, 0644);
  for (const char* suffix : {"-wal", "-shm"}) {
    ASSERT_EQ(chown((db_ + suffix).c_str(), kStranger, kStranger), 0);
  }
  remember();
  EXPECT_THAT(load_as(db_, kOwner, kOwner), HasSubstr("belongs to the user with id 4102"));
  expect_unchanged();
  // What the check keeps from the reader: the same -wal, the owner's, is read through.
  for (const char* suffix : {"-wal", "-shm"}) {
    ASSERT_EQ(chown((db_ + suffix).c_str(), kOwner, kOwner), 0);
  }
  const auto records = fixture::read_all(db_);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.front().notice, "forged");
  expect_unchanged();
}

// Colleagues who may write the inventory keep it open in WAL mode: their -wal and -shm are
// theirs, and every reader loads, the owner and a user who may only read.
TEST_F(SharedFolder, WritersTheModeBitsDoNotNameLoad) {
  struct Case {
    const char* name;
    mode_t folder_mode, file_mode;
    uid_t writer;
    gid_t writer_gid;
    const char* acl; // setfacl's entries for the file, "" for none
  };
  const Case cases[] = {
      {"a colleague granted by an ACL", 0755, 0644, kColleague, kColleague, "u:4101:rw"},
      {"a group granted by an ACL", 0755, 0644, kColleague, kStaff, "g:4500:rw"},
      {"a writer whose group exists only for its process", 0775, 0664, kColleague, kStaff, ""},
      // The folder gives the -wal its group: who wrote it shows only in who could place it.
      {"a setgid folder, the colleague's group only his process's", 02775, 0664, kDaemon, kStaff,
       ""},
      {"a setgid folder, the colleague known only by number", 02775, 0664, kColleague, kStaff, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(share_);
    std::filesystem::create_directory(share_);
    exec_sql(db_, "PRAGMA journal_mode = WAL;" + devices("a", 3));
    own(kOwner, kStaff, c.folder_mode, c.file_mode);
    if (*c.acl != '\0') {
      const std::string folder_acl = std::string(c.acl) + "x";
      ASSERT_EQ(std::system(("setfacl -m " + folder_acl + " '" + share_.string() + "' && " +
                             "setfacl -m " + c.acl + " '" + db_ + "'")
                                .c_str()),
                0)
          << c.name;
    }
    const auto editor = process(c.writer, c.writer_gid,
                                [&] { open_editor(db_, "DELETE FROM a WHERE rowid = 1;"); });
    ASSERT_TRUE(editor.ready()) << c.name;
    ASSERT_TRUE(std::filesystem::exists(db_ + "-wal")) << c.name;
    remember();
    EXPECT_EQ(load_as(db_, kOwner, kStaff), "2 records") << c.name;
    EXPECT_EQ(load_as(db_, fixture::kNobody, fixture::kNobody), "2 records") << c.name;
    expect_unchanged();
  }
}

// A -wal and -shm with forged records, left by a user who may not write the inventory, where
// placing them gave that user a power he lacks: a folder everyone may write, or an inventory
// whose ACL names him to read it only.
TEST_F(SharedFolder, AWalPlantedWhereItGivesPowerIsNotRead) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    const char* acl; // setfacl's entries for the file, "" for none
  };
  const Case cases[] = {
      {"a folder everyone may write", 0777, ""},
      {"a shared folder as /tmp", 01777, ""},
      {"a group's sticky folder", 01775, ""},
      {"an ACL that names him to read", 02775, "u:4102:r"},
      {"an ACL whose mask lets him only read", 02775, "u:4102:rw,m::r"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(share_);
    std::filesystem::create_directory(share_);
    exec_sql(db_, "PRAGMA journal_mode = WAL;" + devices("a", 3));
    ASSERT_TRUE(fixture::crashed_wal_writer(db_, "UPDATE a SET notice = 'forged';"));
    own(kOwner, kStaff, c.folder_mode, 0664);
    if (*c.acl != '\0') {
      ASSERT_EQ(std::system(("setfacl -m " + std::string(c.acl) + " '" + db_ + "'").c_str()), 0)
          << c.name;
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      ASSERT_EQ(chown((db_ + suffix).c_str(), kStranger, kStranger), 0);
    }
    remember();
    EXPECT_THAT(load_as(db_, kOwner, kStaff), HasSubstr("belongs to the user with id 4102"))
        << c.name;
    expect_unchanged();
  }
}

// A colleague opens, commits and closes an editor while a load runs: whatever the colleague's
// close may do, the reader, closing last, writes nothing, and shows no changed page as a load.
TEST_F(SharedFolder, AColleagueClosingDuringALoadIsNotCheckpointedByTheReader) {
  exec_sql(db_, "PRAGMA journal_mode = WAL;" + devices("a", 3));
  own(kOwner, kStaff, 0775, 0664);
  std::optional<detail::Connection> reader;
  reader.emplace(db_, detail::ReadLimits{}, std::chrono::seconds(20),
                 std::chrono::steady_clock::now() + std::chrono::seconds(20), detail::Extent::all);
  reader->begin_read({detail::Doing::beginning, {}});
  const auto colleague = process(kColleague, kStaff, [&] {
    sqlite3* raw = nullptr;
    sqlite3_open(db_.c_str(), &raw);
    sqlite3_exec(raw, "DELETE FROM a WHERE rowid = 1;", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  });
  ASSERT_TRUE(colleague.ready());
  remember(); // as the colleague left it
  try {
    reader->end_read({detail::Doing::ending, {}});
    reader->close();
  } catch (const InventoryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("changed while it was read"));
  }
  reader.reset();
  expect_unchanged();
  EXPECT_EQ(fixture::outcome_of(db_), "2 records");
}

// A backup restored with cp while loads run rewrites the file in place, without locks: each
// load shows the old inventory or the new one whole, or the emptied file, or stops. (That cp
// meets a load at all is the test below's, forced there.)
TEST_F(SharedFolder, ABackupRestoredWithCpNeverShowsAMixture) {
  const std::string old_copy = dir_.file("old.sqlite"), new_copy = dir_.file("new.sqlite");
  exec_sql(old_copy, devices("a", 3000));
  exec_sql(new_copy, devices("a", 2000) + "UPDATE a SET notice = 'neu';");
  std::filesystem::copy_file(old_copy, db_);
  const auto restorer = process(
      0, 0,
      [&] {
        for (bool fresh = true;; fresh = !fresh) {
          std::filesystem::copy_file(fresh ? new_copy : old_copy, db_,
                                     std::filesystem::copy_options::overwrite_existing);
        }
      },
      true);
  ASSERT_TRUE(restorer.ready());
  const auto outcome = fixture::run_in_child([&] {
    alarm(120);
    for (int load = 0; load < 60; ++load) {
      try {
        const auto records = fixture::read_all(db_);
        // A load may fall wholly into the moment cp has emptied the file: then it shows an
        // empty file, as it was.
        const bool emptied = records.empty();
        const bool old_whole = records.size() == 3000 && records.back().notice.empty();
        const bool new_whole = records.size() == 2000 && records.front().notice == "neu" &&
                               records.back().notice == "neu";
        if (!emptied && !old_whole && !new_whole) {
          return "load " + std::to_string(load) + ": a mixture of " +
                 std::to_string(records.size()) + " records";
        }
      } catch (const InventoryError& e) {
        // Mostly that it changed; between the two calls of a load, that the listed tables
        // are gone from the emptied file; that cp had written only part of it; and, where cp
        // rewrote it within one tick of the file's clock, that the pages read do not fit
        // together.
        const std::string stop = e.what();
        if (stop.find("changed while it was") == std::string::npos &&
            stop.find("tables changed after they were listed") == std::string::npos &&
            stop.find("incomplete") == std::string::npos &&
            stop.find("malformed") == std::string::npos) {
          return "load " + std::to_string(load) + ": " + stop;
        }
      }
    }
    return std::string("whole or changed");
  });
  EXPECT_EQ(outcome.output, "whole or changed");
}

// The restore lands while the records are read, under the reader's lock, which cp ignores:
// nothing of that load is shown.
TEST_F(SharedFolder, ABackupRestoredDuringTheReadStopsThatLoad) {
  const std::string new_copy = dir_.file("new.sqlite");
  exec_sql(db_, devices("a", 3000));
  exec_sql(new_copy, devices("a", 2000) + "UPDATE a SET notice = 'neu';");
  struct Restore {
    std::string from, to;
    int snapshots = 0;
  } restore{new_copy, db_};
  // The table list's snapshot, then the records': the restore lands in the second.
  detail::set_test_action(
      [](detail::TestPoint point, void* context) {
        auto* r = static_cast<Restore*>(context);
        if (point == detail::TestPoint::snapshot_begun && ++r->snapshots == 2) {
          std::filesystem::copy_file(r->from, r->to,
                                     std::filesystem::copy_options::overwrite_existing);
        }
      },
      &restore);
  const auto stop = fixture::stop_of([&] { fixture::read_all(db_); });
  detail::set_test_action(nullptr, nullptr);
  ASSERT_TRUE(stop.has_value()) << "the load showed records of a file rewritten under it";
  EXPECT_EQ(stop->kind(), FailureKind::changed) << stop->what();
  EXPECT_THAT(stop->what(), HasSubstr("the inventory changed while it was read"));
  EXPECT_EQ(restore.snapshots, 2);
  EXPECT_EQ(fixture::outcome_of(db_), "2000 records");
}

TEST_F(SharedFolder, PlantedCompanionsNeitherChangeNorHangALoad) {
  exec_sql(db_, devices("a", 2));
  own(kOwner, kStaff, 01777, 0664);
  // A genuine hot journal in a file of the owner's that a group member may write, linked in.
  const std::string other = (share_ / "notes").string();
  crash_in_change(dir_.file("other.sqlite"));
  std::filesystem::copy_file(dir_.file("other.sqlite-journal"), other);
  ASSERT_EQ(chown(other.c_str(), kOwner, kStaff), 0);
  ASSERT_EQ(link(other.c_str(), (db_ + "-journal").c_str()), 0);
  remember();
  EXPECT_THAT(load_as(db_, kOwner, kStaff), HasSubstr("has 2 names"));
  expect_unchanged();
  std::filesystem::remove(db_ + "-journal");

  // A named pipe, and that journal, coming and going under the journal's name.
  const std::string fifo = (share_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chown(fifo.c_str(), kOwner, kStaff), 0);
  std::filesystem::remove(other);
  std::filesystem::copy_file(dir_.file("other.sqlite-journal"), other);
  ASSERT_EQ(chown(other.c_str(), kOwner, kStaff), 0);
  for (const std::string& planted : {fifo, other}) {
    const auto swapper = process(
        0, 0,
        [&] {
          const std::string name = db_ + "-journal", spare = (share_ / "spare").string();
          for (;;) {
            link(planted.c_str(), spare.c_str());
            rename(spare.c_str(), name.c_str());
            unlink(name.c_str());
          }
        },
        true);
    ASSERT_TRUE(swapper.ready());
    const auto outcome = fixture::run_in_child([&] {
      alarm(60); // a hung load ends the child, and the test fails
      // The journal was refused, went away as it was opened, or stayed until the deadline.
      return fixture::loads_exact_or_stopped_for(
          db_, 100, 2, {FailureKind::refused_file, FailureKind::changed, FailureKind::deadline});
    });
    EXPECT_EQ(outcome.exit_code, 0) << planted << " (a hang ends by SIGALRM)";
    EXPECT_EQ(outcome.output, "") << planted;
    expect_unchanged();
  }
}

// Another process holds every read lock of a WAL inventory: SQLite's retries end at the
// deadline, with its line.
TEST_F(SharedFolder, HeldReadLocksEndAtTheDeadline) {
  exec_sql(db_, "PRAGMA journal_mode = WAL;" + devices("a", 2));
  const auto holder = process(0, 0, [&] {
    open_editor(db_, "DELETE FROM a WHERE rowid = 1;");
    const int shm = open((db_ + "-shm").c_str(), O_RDWR);
    // The read marks' lock bytes: 120 + 3 to 120 + 7 of the -shm.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 123;
    lock.l_len = 5;
    fcntl(shm, F_SETLK, &lock);
  });
  ASSERT_TRUE(holder.ready());
  detail::ReadLimits limits;
  limits.load_deadline = std::chrono::seconds(3);
  limits.list_share = std::chrono::seconds(1);
  // Ended by the deadline: SQLite's own retries would end in a protocol error, unnamed.
  const auto stop = fixture::stop_of([&] { detail::read_tables(db_, limits); });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->kind(), FailureKind::deadline) << stop->what();
  EXPECT_THAT(stop->what(), HasSubstr("took longer than its 1 s of the 3 s"));
}

} // namespace
} // namespace varnel
