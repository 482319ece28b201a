// Loads through shares: bindfs, the real shares sshfs and Samba through GVFS, and the kernel's
// own CIFS and NFS clients. Their attribute caches and error codes are where a stale empty view,
// a lost connection and a slow link come from.
#include "base/read_limits.hpp"
#include "base/test_points.hpp"
#include "inventory.hpp"
#include "inventory_fixture.hpp"
#include "share_counters.hpp"
#include "share_mounts.hpp"
#include "stepped_writer.hpp"
#include "story/inventory_reader.hpp"
#include "swap_at_open.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <thread>

namespace varnel {
namespace {

using fixture::exec_sql;
using fixture::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

template <typename Mount> class RealShare : public ::testing::Test {
protected:
  void SetUp() override {
    if (const auto missing = Mount::missing()) {
      GTEST_SKIP() << *missing;
    }
    const auto failed = mount_.mount(dir_);
    ASSERT_FALSE(failed.has_value()) << *failed;
    real_ = mount_.server_folder() + "/inventar.sqlite";
    seen_ = mount_.mounted_folder() + "/inventar.sqlite";
  }

  TempDir dir_;
  Mount mount_;
  std::string real_; // the file on the server
  std::string seen_; // the same file through the mount
};

class MountNames {
public:
  template <typename Mount> static std::string GetName(int) {
    if constexpr (std::is_same_v<Mount, fixture::BindfsMount>) {
      return "Bindfs";
    }
    if constexpr (std::is_same_v<Mount, fixture::CifsMount>) {
      return "Cifs";
    }
    if constexpr (std::is_same_v<Mount, fixture::NfsMount>) {
      return "Nfs";
    }
    return std::is_same_v<Mount, fixture::SshfsMount> ? "Sshfs" : "GvfsSamba";
  }
};

using Mounts = ::testing::Types<fixture::BindfsMount, fixture::SshfsMount, fixture::SambaMount,
                                fixture::CifsMount, fixture::NfsMount>;
TYPED_TEST_SUITE(RealShare, Mounts, MountNames);

// A load fetches a rollback file from the server once, and a WAL-mode file twice, the -wal
// twice for each call: the table list reads only the schema's pages.
TYPED_TEST(RealShare, ALoadFetchesTheFileOnceOrInWalModeTwiceFromTheServer) {
  const struct {
    const char* name;
    bool wal_mode;
    bool crashed_writer; // the second table's commit left in the -wal
    int readings;        // of the file, per load
  } cases[] = {
      {"rollback", false, false, 1},
      {"WAL mode", true, false, 2},
      {"WAL mode, a commit in the -wal", true, true, 2},
  };
  for (const auto& kind : cases) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove(this->real_);
    const std::string mode = kind.wal_mode ? "PRAGMA journal_mode = WAL;" : "";
    if (kind.crashed_writer) {
      exec_sql(this->real_, mode + fixture::devices("a", 20000));
      ASSERT_TRUE(fixture::crashed_wal_writer(this->real_, fixture::devices("b", 20000)));
    } else {
      exec_sql(this->real_, mode + fixture::devices("a", 20000) + fixture::devices("b", 20000));
    }
    const std::uint64_t size = std::filesystem::file_size(this->real_);
    const std::string wal = this->real_ + "-wal";
    const std::uint64_t wal_size =
        std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0;
    ASSERT_EQ(kind.crashed_writer, wal_size > 0);
    ASSERT_EQ(fixture::outcome_of(this->seen_), "40000 records");
    const std::uint64_t before = this->mount_.bytes_served();
    ASSERT_EQ(fixture::outcome_of(this->seen_), "40000 records");
    const std::uint64_t fetched = this->mount_.bytes_served() - before;
    const std::uint64_t readings = static_cast<std::uint64_t>(kind.readings) * size + 4 * wal_size;
    EXPECT_GE(fetched, readings) << "the load was served from a cache, not the server";
    // A few pages more for the table list and the looks at the header.
    EXPECT_LE(fetched, readings + (256 << 10)) << "of a file of " << size << " bytes";
    std::filesystem::remove(wal);
    std::filesystem::remove(this->real_ + "-shm");
  }
}

// A colleague restores the inventory from a backup on the server, or a tool renames a new file
// into its place, and the user loads at once, while the mount still shows what it last saw of
// the old file: the new file is the one at the path, and it loads whole. So it does when the
// new file comes as SQLite opens the path, after the reader looked at the old one.
TYPED_TEST(RealShare, AFileThatTookThePathsPlaceJustBeforeALoadIsRead) {
  const std::string backup = this->dir_.file("restored.sqlite");
  for (const bool wal_mode : {false, true}) {
    SCOPED_TRACE(wal_mode ? "WAL mode" : "rollback");
    const std::string mode = wal_mode ? "PRAGMA journal_mode = WAL;" : "";
    // The mount keeps its look at a file for about a second: where the step took longer on a
    // busy machine, it is made again.
    bool cache_kept_old = false;
    for (int attempt = 0; attempt < 5 && !cache_kept_old; ++attempt) {
      std::filesystem::remove(this->real_);
      exec_sql(this->real_, mode + fixture::devices("a", 300));
      exec_sql(backup, mode + fixture::devices("a", 200) + fixture::devices("b", 150));
      ASSERT_EQ(fixture::outcome_of(this->seen_), "300 records");
      struct stat old_file {};
      ASSERT_EQ(stat(this->seen_.c_str(), &old_file), 0);
      ASSERT_EQ(std::rename(backup.c_str(), this->real_.c_str()), 0);
      struct stat shown {};
      ASSERT_EQ(stat(this->seen_.c_str(), &shown), 0);
      cache_kept_old = shown.st_size == old_file.st_size;
    }
    ASSERT_TRUE(cache_kept_old) << "the mount showed the new file at once";
    EXPECT_EQ(fixture::outcome_of(this->seen_), "350 records");
  }

  // The new file comes as SQLite opens the path for the table list, the reader's look having
  // seen the old one. (The records of a share are read from a copy the reader makes itself:
  // SQLite opens no path for them.) The list is one file's, the old one's where the mount
  // cannot tell the two apart, and the load after it reads the new file whole.
  std::filesystem::remove(this->real_);
  exec_sql(this->real_, fixture::devices("a", 300));
  exec_sql(backup, fixture::devices("a", 200) + fixture::devices("b", 150));
  {
    const fixture::SwapAtOpen swap(this->seen_, this->real_, {backup}, false);
    ASSERT_TRUE(swap.installed());
    EXPECT_THAT(get_tables(this->seen_), ::testing::AnyOf(std::vector<std::string>{"a"},
                                                          std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(swap.swaps(), 1U) << "SQLite's open of the path was never seen";
  }
  EXPECT_EQ(fixture::outcome_of(this->seen_), "350 records");
}

// A writer moves records into a new table on the server between the two calls of a load:
// the load stops naming the new table, and never shows the records of two states.
TYPED_TEST(RealShare, RecordsMovedToANewTableBetweenTheCallsStopTheLoad) {
  exec_sql(this->real_, fixture::devices("a", 10) + fixture::devices("b", 10));
  const auto tables = get_tables(this->seen_);
  exec_sql(this->real_, "BEGIN;" + fixture::create_device_table("c") +
                            "INSERT INTO c SELECT * FROM b WHERE rowid % 2; DELETE FROM b WHERE "
                            "rowid % 2; COMMIT;");
  EXPECT_THAT(fixture::stop_message([&] { get_data(this->seen_, tables); }),
              HasSubstr("its tables changed after they were listed ('c' came)"));
}

// The mount keeps what it last saw of a file for a while: a load right after a new copy was
// put over an empty one shows the copy, never the empty file as an empty inventory.
TYPED_TEST(RealShare, ANewCopyOverAnEmptyFileShowsAtOnce) {
  const std::string copy = this->dir_.file("copy.sqlite");
  exec_sql(copy, fixture::devices("a", 2000));
  for (int round = 0; round < 3; ++round) {
    { std::ofstream empty(this->real_); }
    EXPECT_EQ(fixture::outcome_of(this->seen_), "0 records");
    std::filesystem::copy_file(copy, this->real_,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(fixture::outcome_of(this->seen_), "2000 records") << "round " << round;
  }
}

// A copy being written on the server, a part at a time, is incomplete until its last part is
// there, not damaged; then it loads whole.
TYPED_TEST(RealShare, ACopyStillBeingWrittenIsIncompleteUntilItsEnd) {
  const std::string copy = this->dir_.file("copy.sqlite");
  exec_sql(copy, "PRAGMA page_size = 4096;" + fixture::devices("a", 3000));
  const std::string bytes = fixture::read_file_bytes(copy);
  std::ofstream out(this->real_, std::ios::binary | std::ios::trunc);
  for (const std::size_t quarter : {1, 2, 3}) {
    const std::size_t from = bytes.size() * (quarter - 1) / 4;
    out.write(bytes.data() + from, static_cast<std::streamsize>(bytes.size() * quarter / 4 - from));
    out.flush();
    const auto stop = fixture::stop_of([&] { fixture::read_all(this->seen_); });
    ASSERT_TRUE(stop.has_value()) << quarter << " quarters loaded";
    EXPECT_EQ(stop->kind(), FailureKind::incomplete) << stop->what();
    EXPECT_THAT(stop->what(), HasSubstr("it is incomplete: still being written or cut short"));
  }
  const std::size_t from = bytes.size() * 3 / 4;
  out.write(bytes.data() + from, static_cast<std::streamsize>(bytes.size() - from));
  out.close();
  EXPECT_EQ(fixture::outcome_of(this->seen_), "3000 records");
}

// The server ends in the middle of a load: the line names the lost connection, not a missing,
// damaged or changing file.
TYPED_TEST(RealShare, AServerThatEndsMidLoadNamesTheLostConnection) {
  exec_sql(this->real_, fixture::devices("a", 3000));
  struct Cut {
    fixture::ShareMount& mount;
    bool done = false;
  } cut{this->mount_};
  detail::set_test_action(
      [](detail::TestPoint point, void* context) {
        auto* cut = static_cast<Cut*>(context);
        if (point != detail::TestPoint::read_before_proof || cut->done) {
          return;
        }
        cut->done = true;
        cut->mount.end_server();
      },
      &cut);
  const auto stop = fixture::stop_of([&] { get_tables(this->seen_); });
  detail::set_test_action(nullptr, nullptr);
  EXPECT_TRUE(cut.done);
  ASSERT_TRUE(stop.has_value()) << "the load did not see the server go";
  EXPECT_EQ(stop->kind(), FailureKind::storage) << stop->what();
  EXPECT_THAT(stop->what(), HasSubstr("the connection to the share it lies on is gone"));
}

// A colleague opened the WAL inventory read-only in the sqlite3 shell and quit: an empty -wal
// and the -shm stay on the server, and say nothing of a writer. Every load succeeds.
TYPED_TEST(RealShare, AColleagueWhoOnlyLookedLeavesNothingThatStopsALoad) {
  exec_sql(this->real_, "PRAGMA journal_mode = WAL;" + fixture::devices("a", 300));
  sqlite3* looker = nullptr;
  ASSERT_EQ(sqlite3_open_v2(this->real_.c_str(), &looker, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(looker, "SELECT count(*) FROM a;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(looker);
  ASSERT_TRUE(std::filesystem::exists(this->real_ + "-wal"));
  ASSERT_TRUE(std::filesystem::exists(this->real_ + "-shm"));
  for (int load = 0; load < 5; ++load) {
    EXPECT_EQ(fixture::outcome_of(this->seen_), "300 records") << "load " << load;
  }
}

// The mount keeps a file's size for a while: a -journal it saw empty, which its writer then fills
// in the middle of a change while the file is half written, is looked at as it is now, and the
// half-written file is never shown.
TYPED_TEST(RealShare, AJournalTheMountSawEmptyCountsOnceItHoldsAChange) {
  constexpr int kRows = 2000;
  const std::string model = this->dir_.file("model.sqlite");
  exec_sql(model, "PRAGMA cache_size = 1;" + fixture::devices("a", kRows));
  const std::string whole = fixture::read_file_bytes(model);
  ASSERT_TRUE(fixture::crashed_mid_change(model, "UPDATE a SET notice = 'half done';"));
  const std::string half = fixture::read_file_bytes(model);
  const std::string journal = fixture::read_file_bytes(model + "-journal");
  ASSERT_NE(half, whole);

  std::ofstream(this->real_, std::ios::binary) << whole;
  std::ofstream(this->real_ + "-journal", std::ios::binary); // empty: no writer yet
  ASSERT_EQ(fixture::outcome_of(this->seen_), std::to_string(kRows) + " records");
  // The same two files, written in place, as the writer's change goes on.
  std::ofstream(this->real_ + "-journal", std::ios::binary | std::ios::in | std::ios::out)
      << journal;
  std::ofstream(this->real_, std::ios::binary | std::ios::in | std::ios::out) << half;
  detail::ReadLimits limits;
  limits.load_deadline = std::chrono::seconds(2);
  limits.list_share = std::chrono::seconds(1);
  const auto stop = fixture::stop_of([&] { detail::read_data(this->seen_, {"a"}, limits); });
  ASSERT_TRUE(stop.has_value()) << "the half-written file loaded";
  EXPECT_EQ(stop->kind(), FailureKind::deadline) << stop->what();
  EXPECT_THAT(stop->what(), HasSubstr("-journal"));
}

// A -wal whose header names a format version SQLite does not know, holding commits: SQLite
// refuses to open the inventory with it, and so does the reader, on the share as on its
// server's own disk, rather than show the file without its commits.
TYPED_TEST(RealShare, AWalSQLiteRefusesIsRefusedThereToo) {
  exec_sql(this->real_, "PRAGMA journal_mode = WAL;" + fixture::devices("a", 20));
  ASSERT_TRUE(fixture::crashed_wal_writer(this->real_, "DELETE FROM a WHERE rowid > 10;"));
  std::string wal = fixture::read_file_bytes(this->real_ + "-wal");
  fixture::put_wal_word(wal, 4, 3007001);
  fixture::reseal_wal_header(wal);
  std::ofstream(this->real_ + "-wal", std::ios::binary | std::ios::trunc) << wal;
  for (const std::string& path : {this->seen_, this->real_}) {
    const auto stop = fixture::stop_of([&] { fixture::read_all(path); });
    ASSERT_TRUE(stop.has_value()) << path << " loaded";
    EXPECT_EQ(stop->kind(), FailureKind::refused_file) << stop->what();
    EXPECT_THAT(stop->what(), HasSubstr("is of WAL format version 3007001, and SQLite reads "
                                        "version 3007000 only"));
  }
}

// A WAL writer keeps the inventory open on the server and commits, checkpointing now and
// then, once in the first reading of every call of a load, before its proof: each call reads
// again, and every load shows one commit's records.
TYPED_TEST(RealShare, AWalWritersCommitsNeverMixInALoad) {
  constexpr std::size_t kRows = 2000;
  exec_sql(this->real_, "PRAGMA journal_mode = WAL;" + fixture::devices("a", kRows));
  const std::string& real = this->real_;
  sqlite3* kept = nullptr; // the writer's connection, in its own process
  int commits = 0;
  fixture::Background keeper = stepped::writer(
      [&](const std::string& sql) {
        if (kept == nullptr) {
          sqlite3_open(real.c_str(), &kept);
          sqlite3_busy_timeout(kept, 5000);
        }
        const bool checkpoint = ++commits % 3 == 0;
        sqlite3_exec(kept, (sql + (checkpoint ? "PRAGMA wal_checkpoint(RESTART);" : "")).c_str(),
                     nullptr, nullptr, nullptr);
      },
      fixture::Background::Mode::stepped);
  ASSERT_TRUE(keeper.ready());
  const stepped::CommitBeforeProof forced(keeper);
  const stepped::Tally tally = stepped::load_repeatedly(this->seen_, 8, kRows);
  EXPECT_EQ(tally.exact, 8) << tally.stop;
  EXPECT_EQ(forced.commits(), 16) << "a commit in each call's first reading";
}

// The server's own program keeps the WAL inventory open, its -shm mapped into its memory, and
// commits now and then, while loads go through the share: no load opens, truncates or writes a
// file of the share's, and the writer lives on.
TYPED_TEST(RealShare, AWriterThatKeepsTheInventoryOpenIsLeftAsItWas) {
  exec_sql(this->real_, "PRAGMA journal_mode = WAL;" + fixture::devices("a", 300));
  const std::string& real = this->real_;
  sqlite3* kept = nullptr; // the writer's connection, in its own process
  fixture::Background keeper = stepped::writer(
      [&](const std::string& sql) {
        if (kept == nullptr) {
          sqlite3_open(real.c_str(), &kept);
          sqlite3_busy_timeout(kept, 5000);
        }
        sqlite3_exec(kept, sql.c_str(), nullptr, nullptr, nullptr);
      },
      fixture::Background::Mode::stepped);
  ASSERT_TRUE(keeper.ready());
  ASSERT_TRUE(keeper.step()); // its first commit, which leaves it a -wal and a -shm
  const auto files = [&] {
    std::vector<std::string> bytes;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      bytes.push_back(fixture::read_file_bytes(real + suffix));
    }
    return bytes;
  };
  const std::vector<std::string> before = files();
  ASSERT_FALSE(before[2].empty()) << "the writer has no -shm";
  for (int load = 0; load < 3; ++load) {
    EXPECT_EQ(fixture::outcome_of(this->seen_), "300 records") << "load " << load;
  }
  EXPECT_TRUE(files() == before) << "a load changed a file of the share's";
  EXPECT_TRUE(keeper.step()) << "the writer did not live through the loads";
  EXPECT_EQ(fixture::outcome_of(this->seen_), "300 records");
}

// A CIFS mount keeps a closed file's handle for its "closetimeo", here 3 s, and hands it to the
// next open of the path, even where the server has another file there since: a file renamed
// into the inventory's place on the server just after a load is the one the next load reads.
class CifsKeptHandles : public RealShare<fixture::CifsMountKeepingHandles> {};

TEST_F(CifsKeptHandles, AFileRenamedInJustAfterALoadIsTheOneTheNextLoadReads) {
  const std::string backup = dir_.file("restored.sqlite");
  for (const bool wal_mode : {false, true}) {
    SCOPED_TRACE(wal_mode ? "WAL mode" : "rollback");
    const std::string mode = wal_mode ? "PRAGMA journal_mode = WAL;" : "";
    std::filesystem::remove(real_);
    exec_sql(real_, mode + fixture::devices("a", 300));
    exec_sql(backup, mode + fixture::devices("a", 200) + fixture::devices("b", 150));
    ASSERT_EQ(fixture::outcome_of(seen_), "300 records");
    ASSERT_EQ(std::rename(backup.c_str(), real_.c_str()), 0);
    EXPECT_EQ(fixture::outcome_of(seen_), "350 records");
  }
}

// Another program on this desktop read the inventory a moment ago (the sqlite3 shell, say), and a
// colleague restored a backup in its place on the server since: the mount still keeps that
// program's handle, and offers its lease for the new file, which the server refuses as an invalid
// argument until the mount let go of the handle. The load waits for that, and reads the new file.
TEST_F(CifsKeptHandles, AFileReplacedJustAfterAnotherProgramReadItIsTheOneALoadReads) {
  exec_sql(real_, fixture::devices("a", 300));
  {
    std::ifstream other(seen_, std::ios::binary);
    char byte = 0;
    ASSERT_TRUE(other.read(&byte, 1));
  }
  std::filesystem::remove(real_);
  exec_sql(real_, fixture::devices("a", 200) + fixture::devices("b", 150));
  EXPECT_EQ(fixture::outcome_of(seen_), "350 records");
}

// A writer's -journal that a load looked at goes on the server as its change ends, and an empty
// one of the same name comes: the handle the mount kept of the first is of a file no longer
// there once the mount looked at the folder again, and the load that meets it looks again.
TEST_F(CifsKeptHandles, AJournalReplacedOnTheServerSinceALoadLookedAtItIsLookedAtAgain) {
  exec_sql(real_, fixture::devices("a", 300));
  const std::string model = dir_.file("model.sqlite");
  // A change too large for the writer's cache, which it began to write into the file.
  exec_sql(model, "PRAGMA cache_size = 1;" + fixture::devices("a", 2000));
  ASSERT_TRUE(fixture::crashed_mid_change(model, "UPDATE a SET notice = 'half done';"));
  std::filesystem::copy_file(model + "-journal", real_ + "-journal");
  detail::ReadLimits limits;
  limits.load_deadline = std::chrono::seconds(2);
  limits.list_share = std::chrono::seconds(1);
  const auto stop = fixture::stop_of([&] { detail::read_tables(seen_, limits); });
  ASSERT_TRUE(stop.has_value()) << "no writer seen";
  EXPECT_EQ(stop->kind(), FailureKind::deadline) << stop->what();
  std::filesystem::remove(real_ + "-journal");
  std::ofstream(real_ + "-journal", std::ios::binary); // a writer's, between its changes
  for (const auto& shown : std::filesystem::directory_iterator(mount_.mounted_folder())) {
    static_cast<void>(shown); // as a file manager shows the folder
  }
  EXPECT_EQ(fixture::outcome_of(seen_), "300 records");
}

// A colleague's program on another desktop writes the inventory on the SMB share, through its
// own client of it: the server keeps the name of a file deleted while a client has it open, so a
// load that held a writer's -journal as the writer deleted it would make the writer's next change
// fail.
class SmbColleague : public RealShare<fixture::CifsMount> {
protected:
  void SetUp() override {
    RealShare::SetUp();
    use("inventar");
    report_ = dir_.file("writer-report");
  }

  // A file of its own for each case: a client keeps a handle of a file closed on it for a
  // second, and a file removed and made anew on the server, behind it, is another file.
  void use(const std::string& name) {
    real_ = mount_.server_folder() + "/" + name + ".sqlite";
    seen_ = mount_.mounted_folder() + "/" + name + ".sqlite";
    theirs_ = mount_.colleague_folder() + "/" + name + ".sqlite";
    std::filesystem::remove(report_);
  }

  // The writer's first failure, as it wrote it down; empty while it never failed.
  std::string writer_failure() const {
    return std::filesystem::exists(report_) ? fixture::read_file_bytes(report_) : std::string();
  }

  // Runs `sql` on the writer's connection `db`, opened on the colleague's client where it is
  // none, and notes the first failure with the commits before it.
  bool writer_runs(sqlite3*& db, const std::string& sql, int commits) const {
    if (db == nullptr && (sqlite3_open(theirs_.c_str(), &db) != SQLITE_OK ||
                          sqlite3_busy_timeout(db, 5000) != SQLITE_OK)) {
      std::ofstream(report_) << "open: " << sqlite3_errmsg(db);
      return false;
    }
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::ofstream(report_) << "after " << commits << " commits: " << sqlite3_errmsg(db);
      return false;
    }
    return true;
  }

  // The notice the colleague's client shows now, which each of the writer's commits changes.
  std::string notice_now() const {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::string notice;
    sqlite3_open_v2(theirs_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_prepare_v2(db, "SELECT notice FROM a LIMIT 1", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      notice = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return notice;
  }

  std::string theirs_; // the inventory as the colleague's client shows it
  std::string report_;
};

// The colleague's program imports, one change after another, or changes a record every 50 ms,
// in rollback mode (deleting its -journal at every commit), or in WAL mode with the file opened
// for each change (its last close deletes the -wal): the writer never fails, and a load shows one
// committed state or stops, never for a gone share or a crashed writer.
TEST_F(SmbColleague, AColleaguesWriterLivesThroughTheLoads) {
  constexpr std::size_t kRows = 300;
  const struct {
    const char* name;
    const char* mode;
    std::chrono::milliseconds pace;
    bool reopen; // a connection for each change
    int loads;
    int exact_at_least;
  } cases[] = {
      {"rollback, back to back", "DELETE", std::chrono::milliseconds{0}, false, 4, 0},
      {"rollback, every 50 ms", "DELETE", std::chrono::milliseconds{50}, false, 6, 3},
      {"WAL, a connection for each change, every 50 ms", "WAL", std::chrono::milliseconds{50}, true,
       6, 3},
  };
  detail::ReadLimits limits;
  limits.load_deadline = std::chrono::seconds(3);
  limits.list_share = std::chrono::milliseconds(1500);
  for (const auto& kind : cases) {
    SCOPED_TRACE(kind.name);
    use(std::string("inventar-") + kind.mode + (kind.pace.count() ? "-paced" : ""));
    exec_sql(real_, std::string("PRAGMA journal_mode = ") + kind.mode + ";" +
                        fixture::devices("a", kRows));
    fixture::Background writer([&] {
      sqlite3* db = nullptr;
      for (int n = 1;; ++n) {
        if (!writer_runs(
                db, "BEGIN IMMEDIATE; UPDATE a SET notice = 'n" + std::to_string(n) + "'; COMMIT;",
                n - 1)) {
          return;
        }
        if (kind.reopen) {
          sqlite3_close(db);
          db = nullptr;
        }
        std::this_thread::sleep_for(kind.pace);
      }
    });
    ASSERT_TRUE(writer.ready());
    const stepped::Tally tally = stepped::tally_loads(
        [&] {
          try {
            return detail::read_data(seen_, detail::read_tables(seen_, limits), limits);
          } catch (const InventoryError& e) {
            // A writer at work may be named, never one that crashed.
            EXPECT_THAT(e.what(), Not(HasSubstr("Varnel never rolls it back")));
            EXPECT_THAT(e.what(), Not(HasSubstr("the connection to the share")));
            throw;
          }
        },
        kind.loads, kRows);
    EXPECT_EQ(tally.torn, 0);
    EXPECT_GE(tally.exact, kind.exact_at_least) << tally.stop;
    const std::string notice = notice_now();
    EXPECT_TRUE(fixture::wait_for([&] { return notice_now() != notice; }))
        << "the writer stopped committing";
    EXPECT_EQ(writer_failure(), "");
  }
}

// The moment a rollback writer's change ends and its next begins, the load is looking at its
// -journal: the writer deletes that -journal and makes the next one, and goes on.
TEST_F(SmbColleague, ALoadNeverHoldsAJournalAsItsWriterDeletesIt) {
  exec_sql(real_, fixture::devices("a", 300));
  sqlite3* db = nullptr; // the writer's, in its own process
  int commits = 0;
  bool in_change = false;
  fixture::Background writer(
      [&] {
        // Ends the change begun, and begins the next: a -journal with its first page.
        if ((!in_change || writer_runs(db, "COMMIT;", commits++)) &&
            writer_runs(
                db, "BEGIN IMMEDIATE; UPDATE a SET notice = 'n" + std::to_string(commits) + "';",
                commits)) {
          in_change = true;
        }
      },
      fixture::Background::Mode::stepped);
  ASSERT_TRUE(writer.ready());
  ASSERT_TRUE(writer.step());
  ASSERT_EQ(writer_failure(), "");
  ASSERT_TRUE(std::filesystem::exists(real_ + "-journal"));
  std::optional<InventoryError> stop;
  DeviceRecords records;
  {
    const stepped::StepAt at_the_look(writer, detail::TestPoint::journal_looked_at, 1 << 20);
    detail::ReadLimits limits;
    limits.load_deadline = std::chrono::seconds(4);
    limits.list_share = std::chrono::seconds(2);
    stop = fixture::stop_of([&] { records = detail::read_data(seen_, {"a"}, limits); });
    EXPECT_EQ(at_the_look.steps(), 1) << "the load never looked at the -journal";
  }
  EXPECT_EQ(writer_failure(), "") << "the writer's next change failed";
  EXPECT_TRUE(writer.step());
  EXPECT_EQ(writer_failure(), "");
  if (stop) {
    EXPECT_THAT(stop->what(), Not(HasSubstr("Varnel never rolls it back")));
  } else {
    ASSERT_EQ(records.size(), 300U);
    EXPECT_EQ(records.front().notice, "n0") << "the change committed as the load looked";
  }
}

// A -journal kept after each commit, empty (journal_mode=TRUNCATE) or with its header zeroed
// (PERSIST), lies beside the inventory while no program writes it: every load shows it.
TEST_F(SmbColleague, AJournalKeptAfterItsCommitStopsNoLoad) {
  for (const char* mode : {"TRUNCATE", "PERSIST"}) {
    SCOPED_TRACE(mode);
    use(std::string("inventar-") + mode);
    exec_sql(real_, fixture::devices("a", 300));
    sqlite3* db = nullptr;
    ASSERT_TRUE(writer_runs(
        db, std::string("PRAGMA journal_mode = ") + mode + "; UPDATE a SET notice = 'kept';", 0))
        << writer_failure();
    sqlite3_close(db);
    ASSERT_TRUE(std::filesystem::exists(real_ + "-journal"));
    EXPECT_EQ(std::filesystem::file_size(real_ + "-journal") > 0, std::string(mode) == "PERSIST");
    for (int load = 0; load < 3; ++load) {
      EXPECT_EQ(fixture::outcome_of(seen_), "300 records") << "load " << load;
    }
  }
}

// A link of 8 Mbit/s to the Samba server, as a school's wireless network may be.
// Each request to a school's server costs a round trip. On CIFS a load looks at the files beside
// the inventory through one listing of its folder before and one after each reading, and reads
// the file in the largest pieces the client fetches: at rest it asks the server at most twice
// what the sqlite3 shell asks to read every table, as the client's own counters count them.
class CifsRequests : public RealShare<fixture::CifsMount> {
protected:
  // What `read` asked the server, the client's caches dropped first.
  std::uint64_t requests_of(const std::function<void()>& read) const {
    fixture::drop_client_caches();
    const fixture::ClientCounts before = fixture::cifs_counts();
    read();
    return (fixture::cifs_counts() - before).total();
  }
};

TEST_F(CifsRequests, ALoadAtRestAsksTheServerAtMostTwiceWhatTheShellAsks) {
  // A large school's inventory: the shell's readings of it outweigh its own looks.
  exec_sql(real_, fixture::devices("a", 50000) + fixture::devices("b", 50000));
  const auto loaded = [&] { EXPECT_EQ(fixture::outcome_of(seen_), "100000 records"); };
  // The load first: it has the client keep no handle that the shell's open would take up.
  const std::uint64_t load = requests_of(loaded);
  const std::uint64_t shell = requests_of([&] {
    EXPECT_TRUE(
        fixture::run("sqlite3 '" + seen_ + "' 'SELECT * FROM a; SELECT * FROM b;' > /dev/null"));
  });
  ASSERT_GT(shell, 0U) << "no counts from /proc/fs/cifs/Stats";
  EXPECT_LE(load, 2 * shell) << "the shell asked " << shell;

  // A WAL-mode file whose -wal holds a commit is read twice, and so are the looks around it. A
  // file of its own: the shell's client keeps its handle of the first for a second.
  const std::string wal_real = mount_.server_folder() + "/wal.sqlite";
  const std::string wal_seen = mount_.mounted_folder() + "/wal.sqlite";
  exec_sql(wal_real, "PRAGMA journal_mode = WAL;" + fixture::devices("a", 50000));
  ASSERT_TRUE(fixture::crashed_wal_writer(wal_real, fixture::devices("b", 50000)));
  EXPECT_LE(requests_of([&] { EXPECT_EQ(fixture::outcome_of(wal_seen), "100000 records"); }),
            2 * load)
      << "the rollback file's load asked " << load;
}

class SlowLink : public RealShare<fixture::SambaMount> {
protected:
  void SetUp() override {
    RealShare::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // About 5.5 MiB: some 6 s a fetch.
    std::string sql;
    for (const char* table : {"a", "b"}) {
      sql += fixture::devices(table, 20000) + "UPDATE " + table +
             " SET notice = printf('%.100c', 'n');";
    }
    exec_sql(real_, sql);
    ASSERT_TRUE(mount_.throttle("8mbit"));
  }
};

// A load that fetched the file more than once, or gave the table list a fixed part of its
// time, would not end in time.
TEST_F(SlowLink, ALoadEndsInTime) {
  EXPECT_EQ(fixture::outcome_of(seen_), "40000 records");
}

// When the time runs out, the line says how far the reading got, not that a writer was at work.
TEST_F(SlowLink, TimeThatRunsOutSaysHowFarTheReadingGot) {
  detail::ReadLimits limits;
  limits.load_deadline = std::chrono::seconds(2);
  limits.list_share = std::chrono::seconds(1);
  const std::string stop = fixture::stop_message(
      [&] { detail::read_data(seen_, detail::read_tables(seen_, limits), limits); });
  // Some of the file came: the time ran out in the middle of the reading.
  EXPECT_THAT(stop, ::testing::ContainsRegex("the time for a load ran out with [0-9.]*[1-9][0-9.]* "
                                             "(KiB|MiB) of its [0-9.]+ MiB read in [0-9.]+ s"));
  EXPECT_THAT(stop, ::testing::Not(HasSubstr("writer")));
}

} // namespace
} // namespace varnel
