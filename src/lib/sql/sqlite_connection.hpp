#pragma once

// One connection to an inventory for one reader call: opening what the snapshot chose, the SQL.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/read_limits.hpp"
#include "base/stop_words.hpp"
#include "storage/reader_vfs.hpp"
#include "storage/snapshot.hpp"
#include "storage/watchdog.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace varnel::detail {

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// `name` as a quoted SQL identifier: in double quotes, every double quote doubled.
std::string quoted_identifier(std::string_view name);

// SQLite's own heap held under a ceiling for as long as the object lives, then as it was: what
// a file's formulas make SQLite keep counts towards a load's memory as its records do.
class HeapCeiling {
public:
  explicit HeapCeiling(std::size_t bytes)
      : before_(sqlite3_hard_heap_limit64(static_cast<sqlite3_int64>(bytes))) {}
  ~HeapCeiling() { sqlite3_hard_heap_limit64(before_); }
  HeapCeiling(const HeapCeiling&) = delete;
  HeapCeiling& operator=(const HeapCeiling&) = delete;
  // Lowers the ceiling to what is left of the load's memory now that its records take part of
  // it; false, leaving it, where SQLite's heap already takes more.
  bool lower_to(std::size_t bytes) const {
    if (static_cast<std::size_t>(sqlite3_memory_used()) > bytes) {
      return false;
    }
    sqlite3_hard_heap_limit64(static_cast<sqlite3_int64>(std::max<std::size_t>(bytes, 1)));
    return true;
  }

private:
  sqlite3_int64 before_;
};

// One read-only-by-use connection to an inventory file, living for one reader call, set up as
// SQLite advises for files from untrusted sources and bounded in time.
class Connection {
public:
  // A connection for a call that was allowed `time_allowed` and must end by `deadline`.
  Connection(const std::string& path, const ReadLimits& limits,
             std::chrono::milliseconds time_allowed, std::chrono::steady_clock::time_point deadline,
             Extent extent);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins the one read transaction of the call and notes the file's state at its snapshot.
  void begin_read(const Task& task);
  // Stops if the file changed under the snapshot, then ends the read transaction.
  void end_read(const Task& task);

  // Closes the connection, stopping if SQLite refuses or if the path no longer names the file
  // that was read; the destructor closes silently.
  void close();

  // Stops if the real path no longer names the file being read, or if the file changed under
  // the read's snapshot: then that, not what SQLite made of the change, is the cause of any
  // failure.
  void confirm_unchanged() const { snapshot_->confirm_unchanged(); }

  // Whether a -journal or -wal that was beside the inventory when it was checked was gone when
  // SQLite opened it: its writer ended meanwhile, and a new connection finds the file as it left
  // it.
  bool companion_went_away() const { return session_.companion_went_away; }

  // Whether the read is proven one state only once it is done (snapshot.hpp, rule 7).
  bool proven_afterwards() const { return snapshot_ && snapshot_->proven_afterwards(); }

  // Prepares one statement; its text is not needed afterwards.
  StatementPtr prepare(std::string_view sql, const Task& task) const;

  // Advances `stmt`; true for a row, false when done (the statement is then reset).
  bool step(sqlite3_stmt* stmt, const Task& task) const;

  // Runs a statement that returns no rows, such as BEGIN.
  void execute(std::string_view sql, const Task& task) const;

  // The stop for the connection's last error, met while doing `task`. Its cause, first that
  // applies: a file the reader's file layer refused to open; the deadline, where it interrupted
  // the statement or ended a wait; a writer's -journal that SQLite would have to roll back;
  // else SQLite's own error.
  InventoryError failure(const Task& task) const;
  // The stop "<what the task was> '<path>': <detail>".
  InventoryError failure(FailureKind cause, const Task& task, std::string_view detail,
                         int sqlite_code, int column = -1) const;

  // SQLite's extended code and message of the last error, shown safely.
  std::string sqlite_error() const;
  int error_code() const { return sqlite3_extended_errcode(db_.get()); }

  sqlite3* handle() const { return db_.get(); }
  const std::string& path() const { return path_; }
  const ReadLimits& limits() const { return limits_; }
  // Lets SQLite's heap take no more than what the load's records leave of its memory; false
  // where it already takes more.
  bool leave_to_sqlite(std::size_t bytes) const { return heap_ceiling_.lower_to(bytes); }

private:
  static int on_progress(void* connection) noexcept;
  static bool past_deadline(void* connection) noexcept;
  static int on_busy(void* connection, int attempt) noexcept;
  // Takes the load's snapshot, which chooses how the file is read, and opens what it chose: the
  // proven copy in memory, or the file through the reader's file layer.
  void open_inventory();
  void harden();

  std::string path_;
  ReadLimits limits_;
  std::chrono::milliseconds time_allowed_;
  std::chrono::steady_clock::time_point deadline_;
  Extent extent_;
  std::chrono::steady_clock::time_point lock_wait_end_;
  bool deadline_met_ = false;
  // Armed first and disarmed last: the whole life of the connection is watched.
  Watchdog watchdog_;
  HeapCeiling heap_ceiling_;
  // Declared before the handle, so that SQLite's close still finds the session it serves.
  VfsSession session_;
  VfsSessionBinding binding_{&session_};
  std::optional<Snapshot> snapshot_;
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
};

} // namespace varnel::detail
