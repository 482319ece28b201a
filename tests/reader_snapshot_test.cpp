// One committed state per load, or one honest line, where SQLite's locks cannot be trusted: a
// WAL inventory that no program has open, read without locks while writers come and go, and a
// FUSE mount (bindfs, like GVFS's smb:// folders and sshfs) that keeps locks to itself while a
// writer works on the real file behind it. Nothing is ever written there.
#include "base/read_limits.hpp"
#include "base/test_points.hpp"
#include "inventory.hpp"
#include "inventory_fixture.hpp"
#include "share_mounts.hpp"
#include "stepped_writer.hpp"
#include "storage/watchdog.hpp"
#include "story/inventory_reader.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace varnel {
namespace {

using fixture::exec_sql;
using fixture::TempDir;
using stepped::commit_and_close;
using stepped::CommitBeforeProof;
using stepped::load_repeatedly;
using stepped::Tally;
using stepped::writer;
using ::testing::HasSubstr;

constexpr int kRows = 3000;

// A WAL inventory that no program has open holds every commit itself: it is read in place
// under SQLite's shared lock, and while a colleague's empty -wal lies beside it, as a copy.
// Writers that commit and checkpoint, in a connection they keep or one they close, meanwhile
// neither tear a load nor stop one, though they use only SQLite's own locks: a checkpoint
// that wrote into the file as it was read, or a commit between the two readings of a copy,
// sends the load to look again.
TEST(Snapshot, AWalInventoryWithoutItsWalReadsOneStateWhileWritersComeAndGo) {
  TempDir dir;
  const std::string db = dir.file("inventar.sqlite");
  exec_sql(db, "PRAGMA journal_mode = WAL;" + fixture::devices("a", kRows) +
                   "UPDATE a SET notice = 'n0';");
  ASSERT_FALSE(std::filesystem::exists(db + "-wal"));
  sqlite3* kept = nullptr; // the checkpointer's connection, in its own process
  const auto closer = [&](const std::string& sql) {
    commit_and_close(db, sql + "PRAGMA wal_checkpoint(TRUNCATE);");
  };
  const auto checkpointer = [&](const std::string& sql) {
    if (kept == nullptr) {
      sqlite3_open(db.c_str(), &kept);
      sqlite3_busy_timeout(kept, 5000);
    }
    sqlite3_exec(kept, (sql + "PRAGMA wal_checkpoint(TRUNCATE);").c_str(), nullptr, nullptr,
                 nullptr);
  };
  for (const bool checkpointing : {false, true}) {
    fixture::Background stepped = checkpointing
                                      ? writer(checkpointer, fixture::Background::Mode::stepped)
                                      : writer(closer, fixture::Background::Mode::stepped);
    ASSERT_TRUE(stepped.ready());
    const CommitBeforeProof commits(stepped);
    const Tally tally = load_repeatedly(db, 40, kRows);
    EXPECT_EQ(tally.exact, 40) << tally.stop << (checkpointing ? " (checkpointing)" : "");
    EXPECT_EQ(commits.commits(), 80) << "a commit in each call's first reading";
  }
  // Writers in a tight loop: whatever they meet, no load is torn.
  for (const bool checkpointing : {false, true}) {
    const fixture::Background free = checkpointing ? writer(checkpointer) : writer(closer);
    ASSERT_TRUE(free.ready());
    const Tally tally = load_repeatedly(db, 60, kRows);
    EXPECT_EQ(tally.torn, 0) << (checkpointing ? "checkpointing" : "closing");
  }
}

// A colleague who only looks makes a -wal and a -shm as he opens the inventory and removes
// them as he closes it, again and again. On tmpfs (Debian's /tmp since 13) a look at a file
// being removed shows it with no names left: it is gone, not a link to another file.
TEST(Snapshot, AColleagueOpeningAndClosingTheInventoryNeverStopsALoad) {
  const TempDir dir(std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                        : std::filesystem::temp_directory_path());
  const std::string db = dir.file("inventar.sqlite");
  exec_sql(db, "PRAGMA journal_mode = WAL;" + fixture::devices("a", kRows) +
                   "UPDATE a SET notice = 'n0';");
  const fixture::Background looker([&] {
    for (;;) {
      commit_and_close(db, "SELECT count(*) FROM a;");
    }
  });
  ASSERT_TRUE(looker.ready());
  const Tally tally = load_repeatedly(db, 1000, kRows);
  EXPECT_EQ(tally.exact, 1000) << tally.stop;
}

// A WAL inventory that no program has open is read where it lies, as a rollback file is, not
// copied into memory: one larger than any copy the reader may make loads, and nothing is made
// or changed beside it.
TEST(Snapshot, AWalInventoryWithoutItsWalIsReadWhereItLies) {
  TempDir dir;
  const std::string db = dir.file("inventar.sqlite");
  exec_sql(db, "PRAGMA journal_mode = WAL;" + fixture::devices("a", kRows));
  const std::string entries = fixture::list_dir(dir.path());
  const std::string bytes = fixture::read_file_bytes(db);
  detail::ReadLimits limits;
  limits.largest_copy_bytes = 4096;
  ASSERT_GT(bytes.size(), limits.largest_copy_bytes);

  const std::vector<std::string> tables = detail::read_tables(db, limits);
  EXPECT_EQ(detail::read_data(db, tables, limits).size(), std::size_t{kRows});
  EXPECT_EQ(fixture::list_dir(dir.path()), entries);
  EXPECT_EQ(fixture::read_file_bytes(db), bytes);

  // While a program has it open, its -wal holds no commit yet and the file is read as a copy:
  // the stop names a cure that works where the file lies.
  {
    const fixture::Background colleague([] {}, fixture::Background::Mode::free,
                                        [&] {
                                          sqlite3* raw = nullptr;
                                          sqlite3_open(db.c_str(), &raw);
                                          sqlite3_exec(raw, "SELECT count(*) FROM a;", nullptr,
                                                       nullptr, nullptr);
                                        });
    ASSERT_TRUE(colleague.ready());
    ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
    EXPECT_THAT(fixture::stop_message([&] { detail::read_data(db, tables, limits); }),
                HasSubstr("while a -wal with no commit lies beside it; close the programs that "
                          "have it open, or let a user who may write it open and close it once"));
  }
  exec_sql(db, "SELECT count(*) FROM a;"); // opened and closed once by one who may write it
  EXPECT_EQ(detail::read_data(db, tables, limits).size(), std::size_t{kRows});

  // With commits in its -wal, SQLite reads both where they lie, under its locks: the -wal is
  // looked at, not copied, however large, and however far in its first commit ends.
  ASSERT_TRUE(fixture::crashed_wal_writer(
      db, "UPDATE a SET notice = printf('%.1000c', 'n'); INSERT INTO a SELECT * FROM a;"));
  ASSERT_GT(std::filesystem::file_size(db + "-wal"), std::uintmax_t{3} << 20);
  EXPECT_EQ(detail::read_data(db, detail::read_tables(db, limits), limits).size(),
            std::size_t{2 * kRows});
}

// A bindfs mount of a folder: a FUSE file system that, like GVFS's and sshfs, does not pass
// locks on to the file behind it; its process can be stopped. What every FUSE mount must do is
// tested on all three in reader_share_test.cpp; here is what needs a writer beside the loads.
class FuseMount : public ::testing::Test {
protected:
  void SetUp() override {
    if (const auto missing = fixture::BindfsMount::missing()) {
      GTEST_SKIP() << *missing;
    }
    const auto failed = mount_.mount(dir_);
    ASSERT_FALSE(failed.has_value()) << *failed;
    real_ = mount_.server_folder() + "/inventar.sqlite";
    seen_ = mount_.mounted_folder() + "/inventar.sqlite";
  }
  // Every file of the share and its bytes.
  std::string share_state() const {
    std::string state;
    for (const auto& entry : std::filesystem::directory_iterator(mount_.server_folder())) {
      state += entry.path().filename().string() + ":" +
               fixture::read_file_bytes(entry.path().string()) + "\n";
    }
    return state;
  }

  TempDir dir_;
  fixture::BindfsMount mount_;
  std::string real_; // the file in the mounted folder
  std::string seen_; // the same file through the mount
};

// The table list and records SQLite itself reads from copies of the file and its -wal.
std::pair<std::vector<std::string>, std::size_t> sqlites_reading(const std::string& db,
                                                                 const TempDir& dir) {
  const std::string copy = dir.file("sqlite-reads.sqlite");
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(db + suffix, copy + suffix,
                               std::filesystem::copy_options::overwrite_existing);
  }
  sqlite3* raw = nullptr;
  sqlite3_open(copy.c_str(), &raw);
  std::vector<std::string> tables;
  std::size_t records = 0;
  const auto each_row = [&](const std::string& sql, auto&& take) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      take(stmt);
    }
    sqlite3_finalize(stmt);
  };
  each_row("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
           "ORDER BY 1",
           [&](sqlite3_stmt* row) {
             tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
           });
  for (const std::string& table : tables) {
    each_row("SELECT count(*) FROM " + fixture::quote_identifier(table), [&](sqlite3_stmt* row) {
      records += static_cast<std::size_t>(sqlite3_column_int64(row, 0));
    });
  }
  sqlite3_close(raw);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(copy + suffix);
  }
  return {tables, records};
}

// The table list of a WAL-mode file is read in place on a share, with the -wal's commits put on
// the pages SQLite asks for: after a writer's random work (tables made or dropped only in the
// -wal, VACUUM, a transaction it never committed) the list and the records are SQLite's own.
TEST_F(FuseMount, AWalInventoryLoadsAsSqliteReadsItAfterRandomWork) {
  const int page_sizes[] = {512, 4096, 65536};
  for (unsigned seed = 1; seed <= 24; ++seed) {
    std::mt19937 random(seed);
    // A file of its own: the mount keeps what a name led to for a while.
    const std::string name = "/inventar-" + std::to_string(seed) + ".sqlite";
    const std::string real = mount_.server_folder() + name;
    const std::string seen = mount_.mounted_folder() + name;
    exec_sql(real, "PRAGMA page_size = " + std::to_string(page_sizes[seed % 3]) +
                       "; PRAGMA journal_mode = WAL;" + fixture::devices("t0", 50) +
                       fixture::devices("t1", 50));
    const std::string work = fixture::random_wal_work(random);
    ASSERT_TRUE(fixture::crash_after(real, work)) << "seed " << seed;
    const auto [tables, records] = sqlites_reading(real, dir_);
    const std::vector<std::string> listed = get_tables(seen);
    EXPECT_EQ(listed, tables) << "seed " << seed << "; the work: " << work;
    EXPECT_EQ(get_data(seen, listed).size(), records) << "seed " << seed << "; the work: " << work;
  }
}

// The writer works on the real file, the reader through the mount, where its locks reach no
// one: every load is one committed state or an honest stop.
TEST_F(FuseMount, ARollbackWritersCommitsNeverMixInALoad) {
  exec_sql(real_, fixture::devices("a", kRows) + "UPDATE a SET notice = 'n0';");
  { // A commit before each read's proof: the load reads again, and shows one state.
    fixture::Background stepped =
        writer([&](const std::string& sql) { commit_and_close(real_, sql); },
               fixture::Background::Mode::stepped);
    ASSERT_TRUE(stepped.ready());
    const CommitBeforeProof commits(stepped);
    const Tally tally = load_repeatedly(seen_, 20, kRows);
    EXPECT_EQ(tally.exact, 20) << tally.stop;
    EXPECT_EQ(commits.commits(), 40);
  }
  // A writer in a tight loop, last: killed in a commit, it leaves its -journal behind.
  const fixture::Background free =
      writer([&](const std::string& sql) { commit_and_close(real_, sql); });
  ASSERT_TRUE(free.ready());
  EXPECT_EQ(load_repeatedly(seen_, 60, kRows).torn, 0);
}

// A WAL writer keeps the inventory open on the share, its commits in the -wal: a load shows the
// last of them, read from the -wal's bytes, and never opens the -wal or -shm for writing, let
// alone truncates them. A colleague who only looked leaves an empty -wal: it loads the same.
TEST_F(FuseMount, AWalWritersCommitsLoadAndItsFilesAreNeverTouched) {
  exec_sql(real_, "PRAGMA journal_mode = WAL;" + fixture::devices("a", 20));
  sqlite3* editor = nullptr;
  ASSERT_EQ(sqlite3_open(real_.c_str(), &editor), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(editor,
                         "PRAGMA wal_autocheckpoint = 0; UPDATE a SET notice = 'editing'; "
                         "DELETE FROM a WHERE rowid > 15;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_GT(std::filesystem::file_size(real_ + "-wal"), 0U);
  const std::string before = share_state();
  const DeviceRecords records = fixture::read_all(seen_);
  ASSERT_EQ(records.size(), 15U);
  EXPECT_EQ(records.front().notice, "editing");
  EXPECT_EQ(records.back().notice, "editing");
  EXPECT_TRUE(share_state() == before) << "the share changed";

  // Checkpointed and reset to an empty -wal, as after a look in the sqlite3 shell.
  ASSERT_EQ(sqlite3_exec(editor, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(std::filesystem::file_size(real_ + "-wal"), 0U);
  EXPECT_EQ(fixture::outcome_of(seen_), "15 records");
  ASSERT_EQ(sqlite3_close(editor), SQLITE_OK);
}

// A -wal counts towards what a copy may hold: one of many commits to the same pages, far
// larger than the file, is not read whole into memory.
TEST_F(FuseMount, AWalLargerThanACopyMayHoldStopsBeforeItIsRead) {
  exec_sql(real_, "PRAGMA journal_mode = WAL;" + fixture::devices("a", kRows));
  std::string commits;
  for (int i = 0; i < 20; ++i) {
    commits += "UPDATE a SET notice = 'n" + std::to_string(i) + "';";
  }
  ASSERT_TRUE(fixture::crashed_wal_writer(real_, commits));
  const auto file = std::filesystem::file_size(real_);
  const auto wal = std::filesystem::file_size(real_ + "-wal");
  ASSERT_GT(wal, 4 * file);
  detail::ReadLimits limits;
  limits.largest_copy_bytes = 2 * file;
  EXPECT_THAT(fixture::stop_message([&] { detail::read_data(seen_, {"a"}, limits); }),
              HasSubstr("Varnel reads whole into memory from here"));
  limits.largest_copy_bytes = file + wal;
  EXPECT_EQ(detail::read_data(seen_, {"a"}, limits).front().notice, "n19");
}

// A writer that commits during every reading sends the load to read again until its time is
// up: the line then names the writer, however far the last reading got, never a slow share.
// The load reads again less and less often, so that the share's server serves a few readings of
// the file, not one every few milliseconds.
TEST_F(FuseMount, TimeThatRunsOutWhileAWriterCommitsIsTheWriters) {
  exec_sql(real_, fixture::devices("a", kRows));
  fixture::Background stepped =
      writer([&](const std::string& sql) { commit_and_close(real_, sql); },
             fixture::Background::Mode::stepped);
  ASSERT_TRUE(stepped.ready());
  struct Steps {
    fixture::Background& writer;
    int readings = 0;
  } steps{stepped};
  detail::set_test_action(
      [](detail::TestPoint point, void* context) {
        if (point == detail::TestPoint::read_before_proof) {
          auto& self = *static_cast<Steps*>(context);
          ++self.readings;
          self.writer.step();
        }
      },
      &steps);
  detail::ReadLimits limits;
  limits.load_deadline = std::chrono::seconds(2);
  limits.list_share = std::chrono::seconds(1);
  const std::string stop = fixture::stop_message([&] { detail::read_data(seen_, {"a"}, limits); });
  detail::set_test_action(nullptr, nullptr);
  EXPECT_THAT(stop, HasSubstr("it was still changing when the time for a load ran out"));
  // Its second: five looks again 20 ms apart, then 40, 80, 160 and 320 ms; 640 more pass it.
  EXPECT_GE(steps.readings, 2);
  EXPECT_LE(steps.readings, 12);
}

// The table list, read in place, reads again on a fresh connection after a change: where the
// time runs out in such a reading, the line names the change, never a slow share.
TEST_F(FuseMount, TimeThatRunsOutInTheTableListsReadAgainNamesTheChange) {
  // A WAL writer that keeps its connection, and so its -wal, which each reading looks at.
  exec_sql(real_, "PRAGMA journal_mode = WAL;" + fixture::devices("a", kRows));
  const std::string& real = real_;
  sqlite3* kept = nullptr; // the writer's connection, in its own process
  fixture::Background stepped = writer(
      [&](const std::string& sql) {
        if (kept == nullptr) {
          sqlite3_open(real.c_str(), &kept);
        }
        sqlite3_exec(kept, sql.c_str(), nullptr, nullptr, nullptr);
      },
      fixture::Background::Mode::stepped);
  ASSERT_TRUE(stepped.ready());
  detail::ReadLimits limits;
  limits.list_share = std::chrono::seconds(1);
  // A commit before the first reading's proof; the second reading outlasts the time.
  struct Steps {
    fixture::Background& writer;
    std::chrono::milliseconds outlast;
    int readings = 0;
  } steps{stepped, limits.list_share};
  detail::set_test_action(
      [](detail::TestPoint point, void* context) {
        auto& self = *static_cast<Steps*>(context);
        if (point == detail::TestPoint::snapshot_begun && self.readings++ == 1) {
          std::this_thread::sleep_for(self.outlast);
        } else if (point == detail::TestPoint::read_before_proof && self.readings == 1) {
          self.writer.step();
        }
      },
      &steps);
  const std::string stop = fixture::stop_message([&] { detail::read_tables(seen_, limits); });
  detail::set_test_action(nullptr, nullptr);
  EXPECT_EQ(steps.readings, 2) << stop;
  EXPECT_THAT(stop, HasSubstr("the inventory changed while it was read"));
}

// Storage too slow for a load says how far the reading got in the time it had, not that a
// writer kept it busy.
TEST_F(FuseMount, AShareTooSlowForALoadSaysHowFarTheReadingGot) {
  exec_sql(real_, fixture::devices("a", kRows));
  detail::ReadLimits limits;
  // No time at all: the reading has begun when the time is found to be up.
  limits.load_deadline = std::chrono::milliseconds(0);
  limits.list_share = std::chrono::milliseconds(0);
  const std::string stop = fixture::stop_message([&] { detail::read_data(seen_, {"a"}, limits); });
  EXPECT_THAT(stop,
              ::testing::ContainsRegex("the time for a load ran out with [0-9.]+ (bytes|KiB|MiB) "
                                       "of its [0-9.]+ (KiB|MiB) read in [0-9.]+ s"));
  EXPECT_THAT(stop, ::testing::Not(HasSubstr("writer")));
}

// The server stops answering in the middle of loads: a read or a look at the file then waits in
// the kernel, past every deadline of the reader's. The program ends with one line soon after
// the deadline instead of hanging, and its connections (its window's, on a desktop) end with
// the line, though the waiting thread holds the process until the server answers.
TEST_F(FuseMount, AServerThatStopsAnsweringEndsTheProgramSoonAfterTheDeadline) {
  exec_sql(real_, fixture::devices("a", kRows));
  detail::ReadLimits limits;
  limits.load_deadline = std::chrono::seconds(2);
  limits.list_share = std::chrono::seconds(1);
  const std::string errors = dir_.file("stderr");
  int loading[2];
  ASSERT_EQ(pipe(loading), 0);
  // The reader's end stands for its connection to the display.
  int display[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, display), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(display[1]);
    const int log = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, STDERR_FILENO);
    for (bool first = true;; first = false) {
      try {
        detail::read_data(seen_, detail::read_tables(seen_, limits), limits);
      } catch (const InventoryError&) {
      }
      if (first && write(loading[1], "l", 1) != 1) {
        _exit(2);
      }
    }
  }
  char byte = 0;
  ASSERT_EQ(read(loading[0], &byte, 1), 1);
  ASSERT_EQ(kill(mount_.pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  // A request the stopped file system had already taken holds even an ending process until it
  // answers: the line and the end are what the reader can do, and the line comes first.
  const std::string line = "it still waited for the storage to answer 4 s after this read began, "
                           "3 s past the 1 s it may take of the 2 s Varnel allows for a load";
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(reader, &status, WNOHANG)) == 0 &&
         fixture::read_file_bytes(errors).find(line) == std::string::npos &&
         std::chrono::steady_clock::now() - stopped < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(display[0]);
  // Still stopped: the connection's end is the reader's doing, not the process's end.
  pollfd ended_connection{display[1], POLLIN, 0};
  char rest = 0;
  const bool connection_ended =
      poll(&ended_connection, 1, 30'000) == 1 && read(display[1], &rest, 1) == 0;
  close(display[1]);
  kill(mount_.pid(), SIGCONT);
  if (ended == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ended = waitpid(reader, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (ended == 0) {
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
  }
  close(loading[0]);
  close(loading[1]);
  ASSERT_EQ(ended, reader) << "the reader did not end once the file system answered again";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_THAT(fixture::read_file_bytes(errors), HasSubstr(line));
  EXPECT_TRUE(connection_ended) << "the reader's connections stayed while it waited for the share";
}

} // namespace
} // namespace varnel
