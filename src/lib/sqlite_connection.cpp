#include "sqlite_connection.hpp"

#include "bounded_functions.hpp"
#include "diagnostic_text.hpp"
#include "inventory.hpp"
#include "inventory_file.hpp"
#include "proven_copy.hpp"
#include "read_limits.hpp"
#include "reader_vfs.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace varnel::detail {
namespace {

// Read-only: SQLite then never rolls a journal back or writes the file, whoever may write it.
constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::string sqlite_error_text(int code, const char* message) {
  return "SQLite error " + std::to_string(code) + ": " +
         shown(message ? message : sqlite3_errstr(code));
}

// How long a load waits before it looks again at a file that a writer was changing.
constexpr std::chrono::milliseconds kLookAgainAfter{20};

// A connection to the proven copy in memory, read-only; SQLite frees the copy with it.
int open_copy(ProvenCopy& copy, sqlite3** db) {
  const int rc =
      sqlite3_open_v2(":memory:", db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    return rc;
  }
  const sqlite3_int64 size = copy.size;
  return sqlite3_deserialize(*db, "main", copy.release(), size, size,
                             SQLITE_DESERIALIZE_READONLY | SQLITE_DESERIALIZE_FREEONCLOSE);
}

// Single-thread mode replaces every mutex by one shared placeholder, so two allocations that
// come back identical tell that mode apart from the multi-thread mode the connection needs.
bool configured_single_thread() {
  sqlite3_mutex* first = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  sqlite3_mutex* second = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  const bool placeholder = first == nullptr || first == second;
  sqlite3_mutex_free(first);
  if (second != first) {
    sqlite3_mutex_free(second);
  }
  return placeholder;
}

} // namespace

std::string quoted_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  quoted += '"';
  return quoted;
}

Connection::Connection(const std::string& path, const ReadLimits& limits,
                       std::chrono::milliseconds time_allowed)
    : path_(path), limits_(limits), time_allowed_(time_allowed),
      deadline_(std::chrono::steady_clock::now() + time_allowed),
      watchdog_(path, deadline_, limits.load_deadline) {
  if (path.find('\0') != std::string::npos) {
    throw InventoryError("cannot open inventory '" + shown_path(path.c_str()) +
                             "...': the path holds a NUL byte",
                         FailureKind::open);
  }
  if (sqlite3_threadsafe() == 0 || configured_single_thread()) {
    throw open_failure(path, "the SQLite library is not set up for multi-thread use");
  }
  session_.target = &target_;
  session_.deadline = deadline_;
  session_.out_of_time = &out_of_time_;
  ProvenCopy copy;
  for (;;) {
    inspect_inventory_file(path, target_);
    if (!target_.read_copy) {
      break;
    }
    const CopyOutcome outcome = read_proven_copy(
        path, target_, deadline_, static_cast<sqlite3_int64>(limits.largest_copy_bytes), copy);
    if (outcome == CopyOutcome::proven) {
      break;
    }
    if (std::chrono::steady_clock::now() + kLookAgainAfter >= deadline_) {
      throw open_failure(
          path,
          outcome == CopyOutcome::writer_appeared
              ? "a writer's -journal lay beside it until the time for a load ran out: a program "
                "is writing it, or one stopped in the middle of a change. Varnel waits no longer "
                "and writes nothing there. Press refresh once the writer is done, or copy it to "
                "a local disk and open the copy"
              : "it was still changing when the time for a load ran out: a writer kept "
                "committing while it was read, so no one state of it could be read whole. Press "
                "refresh once the writer is done",
          FailureKind::deadline);
    }
    // A writer came or the file changed: look again once it may be done, the -wal it left
    // perhaps read with SQLite's locks then.
    target_.reset();
    std::this_thread::sleep_for(kLookAgainAfter);
  }
  sqlite3* raw = nullptr;
  int rc = SQLITE_OK;
  if (target_.read_copy) {
    rc = open_copy(copy, &raw);
  } else {
    const char* vfs = reader_vfs();
    if (vfs == nullptr) {
      throw open_failure(path, "the reader's file layer cannot be registered with SQLite");
    }
    rc = sqlite3_open_v2(target_.sqlite_name.c_str(), &raw, kOpenFlags, vfs);
  }
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    const int code = raw ? sqlite3_extended_errcode(raw) : rc;
    db_.reset();
    if (!session_.refusal.empty()) {
      throw open_failure(path, session_.refusal);
    }
    throw open_failure(path, sqlite_error_text(code, message.c_str()), FailureKind::open, code);
  }
  sqlite3_extended_result_codes(db_.get(), 1);
  // Like sqlite3_busy_timeout with the lock wait, but the wait ends at the deadline too.
  if (sqlite3_busy_handler(db_.get(), &Connection::on_busy, this) != SQLITE_OK) {
    throw failure(FailureKind::open, {"cannot set the busy timeout", {}});
  }
  harden();
}

void Connection::harden() {
  sqlite3* db = db_.get();
  // A file may hide endless or huge work in views and in functions of its schema; the reader
  // needs neither.
  const bool configured =
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr) == SQLITE_OK &&
      sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) == SQLITE_OK &&
      // A -wal stays as found, whoever wrote it: checkpointing it would rewrite the inventory.
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK;
  if (!configured) {
    throw failure(FailureKind::open, {"cannot set up the connection", {}});
  }
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limits_.max_value_bytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, limits_.max_sql_bytes);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, limits_.max_like_pattern_bytes);
  // A damaged file read through a memory map can end the process; plain reads report errors.
  sqlite3_int64 no_map = 0;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &no_map);
  sqlite3_progress_handler(db, limits_.progress_interval, &Connection::on_progress, this);
  if (!install_bounded_functions(db, &Connection::past_deadline, this)) {
    throw failure(FailureKind::open, {"cannot set up the connection", {}});
  }
}

bool Connection::past_deadline(void* connection) noexcept {
  auto* self = static_cast<Connection*>(connection);
  self->out_of_time_ = self->out_of_time_ || std::chrono::steady_clock::now() >= self->deadline_;
  return self->out_of_time_;
}

int Connection::on_progress(void* connection) noexcept {
  auto* self = static_cast<Connection*>(connection);
  if (std::chrono::steady_clock::now() < self->deadline_) {
    return 0;
  }
  self->out_of_time_ = true;
  return 1; // interrupts the statement
}

int Connection::on_busy(void* connection, int attempt) noexcept {
  auto* self = static_cast<Connection*>(connection);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) {
    self->lock_wait_end_ = std::min(now + self->limits_.lock_wait, self->deadline_);
  }
  if (now >= self->lock_wait_end_) {
    return 0; // SQLite reports SQLITE_BUSY
  }
  // Short naps first, as SQLite's own busy timeout takes them, then 50 ms at a time.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(self->lock_wait_end_ - now);
  const long nap = std::min<long>(attempt < 5 ? 1L << attempt : 50, left.count() + 1);
  sqlite3_sleep(static_cast<int>(nap));
  return 1;
}

void Connection::begin_read(const Task& task) {
  execute("BEGIN", task);
  // The first read takes the lock, or in WAL mode the snapshot, that the whole read keeps.
  execute("SELECT 1 FROM sqlite_master LIMIT 1", task);
  const StatementPtr mode = prepare("PRAGMA main.journal_mode", task);
  const bool wal =
      step(mode.get(), task) &&
      sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") ==
          0;
  sqlite3_reset(mode.get());
  note_snapshot(target_, wal);
}

void Connection::end_read(const Task& task) {
  confirm_unchanged();
  execute("COMMIT", task);
  target_.compare_content = false; // writers may go on once the snapshot is released
}

void Connection::close() {
  confirm_unchanged();
  sqlite3* raw = db_.release();
  const int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    std::string message = sqlite_error_text(sqlite3_extended_errcode(raw), sqlite3_errmsg(raw));
    // The handle stays with SQLite until its last statement goes; hand it back for cleanup.
    db_.reset(raw);
    throw InventoryError("cannot close inventory '" + shown_path(path_) + "': " + message,
                         FailureKind::step, sqlite3_extended_errcode(raw));
  }
}

StatementPtr Connection::prepare(std::string_view sql, const Task& task) const {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) {
    throw failure(FailureKind::prepare, task);
  }
  return stmt;
}

bool Connection::step(sqlite3_stmt* stmt, const Task& task) const {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt);
    return false;
  }
  InventoryError error = failure(FailureKind::step, task);
  sqlite3_reset(stmt);
  throw error;
}

void Connection::execute(std::string_view sql, const Task& task) const {
  const StatementPtr stmt = prepare(sql, task);
  while (step(stmt.get(), task)) {
  }
}

std::string Connection::sqlite_error() const {
  return sqlite_error_text(sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get()));
}

InventoryError Connection::failure(FailureKind kind, const Task& task, int column) const {
  const int code = error_code();
  const std::string error = sqlite_error();
  if (!session_.refusal.empty()) {
    return InventoryError("cannot open inventory '" + shown_path(path_) + "': " + session_.refusal,
                          FailureKind::file_check, code, task.table, column);
  }
  const int primary = code & 0xFF;
  if (out_of_time_ &&
      (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_PROTOCOL)) {
    return failure(FailureKind::deadline, task,
                   "the read took longer than its " + duration_text(time_allowed_) + " of the " +
                       duration_text(limits_.load_deadline) + " Varnel allows for a load (" +
                       error + ")",
                   code, column);
  }
  if (code == SQLITE_READONLY_ROLLBACK) {
    return failure(kind, task,
                   "a writer stopped in the middle of a change and left its -journal file '" +
                       shown_path(target_.real_path + "-journal") +
                       "'; Varnel never rolls it back. Once no program uses the inventory, let "
                       "its owner open it once with sqlite3, which restores the last committed "
                       "state (" +
                       error + ")",
                   code, column);
  }
  return failure(kind, task, error, code, column);
}

InventoryError Connection::failure(FailureKind kind, const Task& task, std::string_view cause,
                                   int sqlite_code, int column) const {
  return InventoryError(task.what + " in '" + shown_path(path_) + "': " + std::string(cause), kind,
                        sqlite_code, task.table, column);
}

} // namespace varnel::detail
