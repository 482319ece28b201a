// The committed state a -wal holds, found in its bytes alone, against SQLite's own reading of
// the same files: random commits, checkpoints of every kind, WAL resets with new salts, VACUUM,
// and writers that died in the middle of a transaction with its first frames written.
#include "inventory_fixture.hpp"
#include "storage/wal_frames.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sqlite3.h>
#include <string>

namespace varnel {
namespace {

using detail::apply_wal_commits;
using detail::kWalVersion;
using detail::size_with_commits;
using detail::wal_commits;
using fixture::exec_sql;
using fixture::TempDir;

// The database as SQLite reads it with its -wal: a copy of both, checkpointed whole by SQLite,
// which then cuts the file to the last commit's size.
std::string sqlite_reading(const std::string& db, const TempDir& dir) {
  const std::string copy = dir.file("sqlite-reads.sqlite");
  std::filesystem::copy_file(db, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(db + "-wal", copy + "-wal",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(copy + "-shm");
  exec_sql(copy, "PRAGMA wal_checkpoint(TRUNCATE);");
  const std::string bytes = fixture::read_file_bytes(copy);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(copy + suffix);
  }
  return bytes;
}

// The database as the -wal's committed frames make it.
std::string our_reading(const std::string& db) {
  const std::string file = fixture::read_file_bytes(db);
  const std::string wal = fixture::read_file_bytes(db + "-wal");
  const auto commits = wal_commits(wal);
  std::string database(size_with_commits(commits, file.size()), '\0');
  database.replace(0, std::min(file.size(), database.size()), file, 0,
                   std::min(file.size(), database.size()));
  apply_wal_commits(commits, wal, reinterpret_cast<unsigned char*>(database.data()));
  return database;
}

TEST(WalFrames, AgreeWithSqliteOnRandomWritersWork) {
  const int page_sizes[] = {512, 1024, 4096, 65536};
  int with_commits = 0, with_trailing_frames = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    TempDir dir;
    const std::string db = dir.file("inv.sqlite");
    exec_sql(db, "PRAGMA page_size = " + std::to_string(page_sizes[seed % 4]) +
                     "; PRAGMA journal_mode = WAL;" + fixture::devices("t0", 50) +
                     fixture::devices("t1", 50));
    const std::string work = fixture::random_wal_work(random);
    ASSERT_TRUE(fixture::crash_after(db, work)) << "seed " << seed;
    ASSERT_TRUE(std::filesystem::exists(db + "-wal")) << "seed " << seed;
    const std::string wal = fixture::read_file_bytes(db + "-wal");
    const auto commits = wal_commits(wal);
    with_commits += commits.pages != 0;
    with_trailing_frames += work.ends_with("FROM t0;");
    const std::string ours = our_reading(db);
    const std::string sqlites = sqlite_reading(db, dir);
    EXPECT_TRUE(ours == sqlites) << "seed " << seed << ": " << ours.size() << " bytes, SQLite's "
                                 << sqlites.size() << "; the work: " << work;
  }
  // The cases reach what they are for.
  EXPECT_GT(with_commits, 40);
  EXPECT_GT(with_trailing_frames, 15);
}

// Cases the random work may miss: frames of pages a later commit cut off, and a frame whose
// bytes were damaged after it was written, which ends the valid frames where it lies.
TEST(WalFrames, AgreeWithSqliteOnCutOffPagesAndADamagedFrame) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL;" + fixture::devices("a", 10));
  ASSERT_TRUE(fixture::crashed_wal_writer(
      db, fixture::devices("b", 3000) +
              "DELETE FROM b WHERE rowid > 10; VACUUM; INSERT INTO a SELECT * FROM a;"));
  const std::string wal = fixture::read_file_bytes(db + "-wal");
  const auto commits = wal_commits(wal);
  ASSERT_FALSE(commits.page_content_at.empty());
  EXPECT_GT(commits.page_content_at.rbegin()->first, commits.pages) << "no page was cut off";
  EXPECT_TRUE(our_reading(db) == sqlite_reading(db, dir));

  // A byte changed in the page of the middle frame: the valid frames end before it.
  const std::size_t frame_bytes = 24 + 1024;
  const std::size_t middle = 32 + (wal.size() - 32) / frame_bytes / 2 * frame_bytes + 24 + 100;
  std::string damaged = wal;
  damaged[middle] = static_cast<char>(damaged[middle] ^ 0x5a);
  {
    std::ofstream out(db + "-wal", std::ios::binary | std::ios::trunc);
    out << damaged;
  }
  EXPECT_LT(wal_commits(damaged).page_content_at.size(), commits.page_content_at.size());
  EXPECT_TRUE(our_reading(db) == sqlite_reading(db, dir));
}

// The database as SQLite reads it with `wal` beside it, or "refused" where SQLite will not.
std::string sqlite_reading_with(const std::string& db, const std::string& wal, const TempDir& dir) {
  const std::string copy = dir.file("with-wal.sqlite");
  std::filesystem::copy_file(db, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(copy + "-shm");
  std::ofstream(copy + "-wal", std::ios::binary | std::ios::trunc) << wal;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(copy.c_str(), &raw);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master; PRAGMA wal_checkpoint(TRUNCATE);",
                      nullptr, nullptr, nullptr);
  }
  sqlite3_close(raw);
  std::string bytes = rc == SQLITE_OK ? fixture::read_file_bytes(copy) : "refused";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(copy + suffix);
  }
  return bytes;
}

// The same from the -wal's bytes alone.
std::string our_reading_with(const std::string& db, const std::string& wal) {
  const auto commits = wal_commits(wal);
  if (commits.unknown_version) {
    return "refused";
  }
  const std::string file = fixture::read_file_bytes(db);
  std::string database(size_with_commits(commits, file.size()), '\0');
  database.replace(0, std::min(file.size(), database.size()), file, 0,
                   std::min(file.size(), database.size()));
  apply_wal_commits(commits, wal, reinterpret_cast<unsigned char*>(database.data()));
  return database;
}

// Every field of the header SQLite checks, changed with the checksum made anew or left, and a
// frame's salt: SQLite refuses the pair for a version it does not know in a sound header, and
// takes the -wal as empty for the rest.
TEST(WalFrames, AgreeWithSqliteOnEveryFieldOfTheHeader) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  exec_sql(db, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL;" + fixture::devices("a", 10));
  ASSERT_TRUE(fixture::crashed_wal_writer(db, "UPDATE a SET notice = 'in the wal';"));
  const std::string wal = fixture::read_file_bytes(db + "-wal");
  ASSERT_TRUE(wal_commits(wal).holds_commits());
  struct Case {
    const char* name;
    std::size_t at;       // where a word of the header changes
    std::uint32_t word;   // to this
    bool resealed;        // with its checksum made anew
    const char* expected; // "refused", "file" (the -wal taken as empty) or "commits"
  };
  const std::uint32_t magic = fixture::wal_word(wal, 0);
  const Case cases[] = {
      {"a version SQLite does not know", 4, kWalVersion + 1, true, "refused"},
      {"an older version", 4, 3006000, true, "refused"},
      {"an unknown version under a bad checksum", 4, kWalVersion + 1, false, "file"},
      {"a magic SQLite does not know", 0, 0x377f0684, true, "file"},
      {"the other byte order's magic", 0, magic ^ 1, true, "file"},
      {"a page size that is no power of two", 8, 1000, true, "file"},
      {"a page size too large", 8, 131072, true, "file"},
      {"a page size of another database", 8, 2048, true, "file"},
      // The frames' checksums go on from the header's: they no longer match.
      {"another checkpoint sequence", 12, 7, true, "file"},
      {"another first salt", 16, fixture::wal_word(wal, 16) + 1, true, "file"},
      {"another second salt", 20, fixture::wal_word(wal, 20) + 1, true, "file"},
      {"a checksum that does not match", 24, fixture::wal_word(wal, 24) + 1, false, "file"},
      {"the same version, resealed", 4, kWalVersion, true, "commits"},
  };
  const std::string file_alone = sqlite_reading_with(db, "", dir);
  for (const Case& c : cases) {
    std::string changed = wal;
    fixture::put_wal_word(changed, c.at, c.word);
    if (c.resealed) {
      fixture::reseal_wal_header(changed);
    }
    const std::string sqlite = sqlite_reading_with(db, changed, dir);
    EXPECT_TRUE(our_reading_with(db, changed) == sqlite) << c.name;
    const std::string expected = c.expected;
    if (expected == "refused") {
      EXPECT_EQ(sqlite, "refused") << c.name;
    } else {
      EXPECT_NE(sqlite, "refused") << c.name;
      EXPECT_EQ(sqlite == file_alone, expected == "file") << c.name;
    }
  }
}

} // namespace
} // namespace varnel
