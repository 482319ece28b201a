// Files beside the inventory (-journal, -wal, -shm) and changes made under it while it is read:
// neither may alter the inventory, leave files of the reader behind, or hang the reader.
#include "inventory.hpp"
#include "inventory_fixture.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel {
namespace {

using fixture::devices;
using fixture::exec_sql;
using fixture::kNobody;
using fixture::read_as_nobody;
using fixture::TempDir;
using ::testing::AnyOf;
using ::testing::HasSubstr;

// What `body` returns in a child, run as user nobody when `as_nobody`.
fixture::ChildOutcome read_as(bool as_nobody, const std::function<std::string()>& body) {
  return as_nobody ? fixture::run_as(fixture::kNobodyUser, body) : fixture::run_in_child(body);
}

// Writes `bytes` to `path` as user nobody, as another user of a shared folder would.
void write_as_nobody(const std::string& path, const std::string& bytes) {
  const auto outcome = fixture::run_as(fixture::kNobodyUser, [&] {
    std::ofstream(path, std::ios::binary) << bytes;
    return std::string("written");
  });
  ASSERT_EQ(outcome.output, "written");
}

// A rollback journal header: magic, record count, nonce, pages before the change, sector
// size, page size; padded to 512 bytes.
std::string journal_header(std::uint32_t pages, std::uint32_t page_size) {
  std::string header("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  for (const std::uint32_t word : {0xffffffffu, 1u, pages, 512u, page_size}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      header += static_cast<char>((word >> shift) & 0xff);
    }
  }
  header.resize(512, '\0');
  return header;
}

// A WAL inventory whose writer committed and died: its frames stay in the -wal.
void crashed_wal_writer(const std::string& db) {
  exec_sql(db, "PRAGMA journal_mode = WAL;" + devices("a", 3));
  ASSERT_TRUE(fixture::crashed_wal_writer(db, "DELETE FROM a WHERE kbwID = 'dev-0';"));
}

class Companions : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to act as another user";
    }
    // A shared folder, as /tmp: everyone may create files, only their owners remove them.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(01777));
  }
  TempDir dir_;
  std::string db_ = dir_.file("inv.sqlite");
};

TEST_F(Companions, AJournalOfAnotherUserIsNeverRolledBack) {
  exec_sql(db_, devices("a", 2));
  const std::string before = fixture::read_file_bytes(db_);
  // 2^32 - 1 pages of 64 KiB: rolled back, the inventory would grow to 256 TiB.
  write_as_nobody(db_ + "-journal", journal_header(0xffffffffu, 65536));

  const std::string diagnostic = fixture::outcome_of(db_);
  EXPECT_THAT(diagnostic, HasSubstr("-journal file"));
  EXPECT_THAT(diagnostic, HasSubstr("belongs to the user 'nobody'"));
  EXPECT_EQ(fixture::read_file_bytes(db_), before);
}

// A journal whose header claims a database of 256 TiB: the reader never rolls back, so it
// stops, and neither file changes.
TEST_F(Companions, ACraftedJournalOfTheOwnerIsNeverRolledBack) {
  exec_sql(db_, devices("a", 2));
  const std::string before = fixture::read_file_bytes(db_);
  const std::string journal = journal_header(0xffffffffu, 65536);
  std::ofstream(db_ + "-journal", std::ios::binary) << journal;

  EXPECT_THAT(fixture::outcome_of(db_), HasSubstr("never rolls it back"));
  EXPECT_EQ(fixture::read_file_bytes(db_), before);
  EXPECT_EQ(fixture::read_file_bytes(db_ + "-journal"), journal);
}

TEST_F(Companions, AnEmptyInventoryWithItsWalIsNotEmptied) {
  crashed_wal_writer(db_);
  std::filesystem::resize_file(db_, 0);
  const std::string wal = fixture::read_file_bytes(db_ + "-wal");

  EXPECT_THAT(fixture::outcome_of(db_), HasSubstr("it is empty, but a -wal file"));
  EXPECT_EQ(fixture::read_file_bytes(db_ + "-wal"), wal);
  EXPECT_EQ(std::filesystem::file_size(db_), 0u);
}

TEST_F(Companions, AReaderWhoMayNotWriteLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;
  };
  const Case cases[] = {
      {"a stray -shm, no -wal",
       [&] {
         exec_sql(db_, "PRAGMA journal_mode = WAL;" + devices("a", 2));
         std::ofstream(db_ + "-shm", std::ios::binary) << std::string(32768, '\0');
       },
       "2 records"},
      {"a crashed writer's -wal, no -shm",
       [&] {
         crashed_wal_writer(db_);
         std::filesystem::remove(db_ + "-shm");
       },
       "in WAL mode without its -shm index"},
  };
  for (const Case& c : cases) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_ + suffix);
    }
    c.make();
    const std::string entries = fixture::list_dir(dir_.path());
    EXPECT_THAT(read_as_nobody(db_), HasSubstr(c.expected)) << c.name;
    EXPECT_EQ(fixture::list_dir(dir_.path()), entries) << c.name;
  }
}

// The owner switches the inventory between rollback and WAL mode again and again while another
// user reads it: that user's reads leave no file of theirs beside it.
TEST_F(Companions, AFileThatTurnsToWalGetsNoFilesOfTheReader) {
  // The owner is an ordinary user (daemon), who may not remove the reader's files in the
  // shared folder.
  constexpr uid_t kOwner = 1;
  exec_sql(db_, devices("a", 2));
  ASSERT_EQ(chown(db_.c_str(), kOwner, kOwner), 0);
  // Each switch in a connection of its own: the close after the switch to WAL removes the
  // -wal and -shm, and the file stays in WAL mode with neither beside it for a while.
  const fixture::Background flipper(
      [&] {
        for (bool wal = true;; wal = !wal) {
          sqlite3* raw = nullptr;
          sqlite3_open(db_.c_str(), &raw);
          sqlite3_exec(raw, wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE",
                       nullptr, nullptr, nullptr);
          sqlite3_close(raw);
        }
      },
      fixture::Background::Mode::free, {}, fixture::Background::User{kOwner, kOwner});
  ASSERT_TRUE(flipper.ready());
  const auto outcome = fixture::run_as(fixture::kNobodyUser, [&] {
    alarm(120);
    // The file changed under a load, the switches went on until its deadline, or it was in WAL
    // mode with no -shm that nobody may use.
    return fixture::loads_exact_or_stopped_for(
        db_, 60, 2, {FailureKind::changed, FailureKind::deadline, FailureKind::refused_file});
  });
  EXPECT_EQ(outcome.exit_code, 0) << "a hang ends by SIGALRM";
  EXPECT_EQ(outcome.output, "");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    struct stat st {};
    // The owner's switches go on: a -wal or -shm of his may be gone since it was listed.
    if (lstat(entry.path().c_str(), &st) != 0) {
      ASSERT_EQ(errno, ENOENT) << entry.path();
      continue;
    }
    EXPECT_NE(st.st_uid, fixture::kNobody) << entry.path() << " was left by the reader";
  }
}

// Another process swaps the path between the inventory and something else, again and again,
// while it is read: every load is the inventory's or a one-line stop, and none hangs.
TEST(ReaderRaces, ASwappedPathGivesTheInventoryOrAStop) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  const std::string real = dir.file("real.sqlite");
  exec_sql(real, devices("a", 2));
  // A pipe anyone may open for reading: such an open blocks until a writer comes.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0644), 0);
  const std::string zero = dir.file("zero");
  std::filesystem::create_symlink("/dev/zero", zero);
  // Read also by a user who may not write the inventory, whose opens are read-only.
  const bool as_nobody_too = geteuid() == 0;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));

  struct Run {
    std::string other;
    bool nobody;
  };
  for (const Run& run : {Run{fifo, false}, Run{zero, false}, Run{fifo, as_nobody_too}}) {
    const std::string& other = run.other;
    const bool nobody = run.nobody;
    {
      // The swapper links both names under fresh names and renames them over the path in turn.
      const fixture::Background swapper([&] {
        const std::string a = dir.file("swap-a"), b = dir.file("swap-b");
        const bool symbolic = std::filesystem::is_symlink(other);
        for (;;) {
          unlink(a.c_str());
          link(real.c_str(), a.c_str());
          rename(a.c_str(), db.c_str());
          unlink(b.c_str());
          if (symbolic) {
            symlink("/dev/zero", b.c_str());
          } else {
            link(other.c_str(), b.c_str());
          }
          rename(b.c_str(), db.c_str());
        }
      });
      ASSERT_TRUE(swapper.ready());
      const auto outcome = read_as(nobody, [&] {
        alarm(60); // a hung read ends the child, and the test fails
        // Another file took its place, or what lay there then was no inventory.
        return fixture::loads_exact_or_stopped_for(
            db, 300, 2, {FailureKind::changed, FailureKind::refused_file});
      });
      EXPECT_EQ(outcome.exit_code, 0) << other << nobody << " (a hang ends by SIGALRM)";
      EXPECT_EQ(outcome.output, "") << other << nobody;
    }
    // Whatever the swaps met, the other file itself, at the path, is one line.
    std::filesystem::remove(db);
    if (std::filesystem::is_symlink(other)) {
      std::filesystem::create_symlink("/dev/zero", db);
    } else {
      std::filesystem::create_hard_link(other, db);
    }
    const auto outcome = read_as(nobody, [&] {
      alarm(60);
      return fixture::outcome_of(db);
    });
    EXPECT_EQ(outcome.exit_code, 0) << other << nobody << " (a hang ends by SIGALRM)";
    EXPECT_THAT(outcome.output, HasSubstr("not a regular file")) << other << nobody;
  }
}

} // namespace
} // namespace varnel
