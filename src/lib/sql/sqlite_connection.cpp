#include "sql/sqlite_connection.hpp"

#include "base/test_points.hpp"
#include "sql/bounded_functions.hpp"
#include "storage/fresh_look.hpp"

#include <algorithm>
#include <string>

namespace varnel::detail {
namespace {

// Read-only: SQLite then never rolls a journal back or writes the file, whoever may write it.
constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::string sqlite_error_text(int code, const char* message) {
  return words::sqlite_error(code, message ? message : sqlite3_errstr(code));
}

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
                       std::chrono::milliseconds time_allowed,
                       std::chrono::steady_clock::time_point deadline, Extent extent)
    : path_(path), limits_(limits), time_allowed_(time_allowed), deadline_(deadline),
      extent_(extent), watchdog_(path, deadline_, time_allowed, limits.load_deadline),
      heap_ceiling_(limits.load_budget_bytes) {
  if (path.find('\0') != std::string::npos) {
    throw stop(FailureKind::refused_file, {Doing::opening, {}}, path.c_str() + std::string("..."),
               words::path_holds_nul());
  }
  if (sqlite3_threadsafe() == 0 || configured_single_thread()) {
    throw failure(FailureKind::setup, {Doing::opening, {}}, words::not_multi_thread(), 0);
  }
  session_.deadline = deadline_;
  session_.deadline_met = &deadline_met_;
  open_inventory();
  sqlite3_extended_result_codes(db_.get(), 1);
  // Like sqlite3_busy_timeout with the lock wait, but the wait ends at the deadline too.
  if (sqlite3_busy_handler(db_.get(), &Connection::on_busy, this) != SQLITE_OK) {
    throw failure({Doing::setting_up, {}});
  }
  harden();
}

void Connection::open_inventory() {
  const Task opening{Doing::opening, {}};
  snapshot_.emplace(path_, extent_, deadline_ - time_allowed_, deadline_,
                    static_cast<sqlite3_int64>(limits_.largest_copy_bytes));
  const SnapshotKind kind = snapshot_->kind();
  const InventoryFile& file = snapshot_->file();
  session_.file = &file;
  sqlite3* raw = nullptr;
  int rc = SQLITE_OK;
  if (kind == SnapshotKind::copy) {
    rc = open_copy(snapshot_->copy(), &raw);
  } else {
    std::string name = file.sqlite_name;
    if (kind == SnapshotKind::unlocked) {
      // No lock reaches the writers there; no -shm of this user's may appear there either.
      name += "?nolock=1&readonly_shm=1";
    } else if (kind == SnapshotKind::locked && !file.given_as_uri &&
               !(file.may_write_file && file.may_write_folder)) {
      if (file.wal_mode && !file.shm_present) {
        throw failure(FailureKind::refused_file, opening,
                      words::wal_without_shm(file.may_write_file), 0);
      }
      // A -shm of this user would lock the owner out: use only one that is there.
      name += "?readonly_shm=1";
    }
    const char* vfs = reader_vfs();
    if (vfs == nullptr) {
      throw failure(FailureKind::setup, opening, words::file_layer_unregistered(), 0);
    }
    session_.wal_as_rollback = kind == SnapshotKind::without_wal || kind == SnapshotKind::unlocked;
    session_.pages = snapshot_->pages_in_place();
    rc = sqlite3_open_v2(name.c_str(), &raw, kOpenFlags, vfs);
  }
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    const std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    const int code = raw ? sqlite3_extended_errcode(raw) : rc;
    db_.reset();
    if (!session_.refusal.empty()) {
      throw failure(session_.refusal_cause, opening, session_.refusal, 0);
    }
    throw failure(FailureKind::sqlite, opening, sqlite_error_text(code, message.c_str()), code);
  }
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
    throw failure({Doing::setting_up, {}});
  }
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limits_.max_value_bytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, limits_.max_sql_bytes);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, limits_.max_like_pattern_bytes);
  // A damaged file read through a memory map can end the process; plain reads report errors.
  sqlite3_int64 no_map = 0;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &no_map);
  sqlite3_progress_handler(db, limits_.progress_interval, &Connection::on_progress, this);
  if (!install_bounded_functions(db, &Connection::past_deadline, this)) {
    throw failure({Doing::setting_up, {}});
  }
}

bool Connection::past_deadline(void* connection) noexcept {
  auto* self = static_cast<Connection*>(connection);
  self->deadline_met_ = self->deadline_met_ || std::chrono::steady_clock::now() >= self->deadline_;
  return self->deadline_met_;
}

int Connection::on_progress(void* connection) noexcept {
  auto* self = static_cast<Connection*>(connection);
  if (std::chrono::steady_clock::now() < self->deadline_) {
    return 0;
  }
  self->deadline_met_ = true;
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
  snapshot_->begin(wal);
  reach(TestPoint::snapshot_begun);
}

void Connection::end_read(const Task& task) {
  if (snapshot_->proven_afterwards()) {
    reach(TestPoint::read_before_proof);
  }
  confirm_unchanged();
  execute("COMMIT", task);
  snapshot_->release();
}

void Connection::close() {
  confirm_unchanged();
  sqlite3* raw = db_.release();
  const int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    std::string message = sqlite_error_text(sqlite3_extended_errcode(raw), sqlite3_errmsg(raw));
    // The handle stays with SQLite until its last statement goes; hand it back for cleanup.
    db_.reset(raw);
    throw failure(FailureKind::sqlite, {Doing::closing, {}}, message,
                  sqlite3_extended_errcode(raw));
  }
}

StatementPtr Connection::prepare(std::string_view sql, const Task& task) const {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) {
    throw failure(task);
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
  InventoryError error = failure(task);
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

InventoryError Connection::failure(const Task& task) const {
  const int code = error_code();
  const std::string error = sqlite_error();
  if (!session_.refusal.empty()) {
    // Said as the open it is, though SQLite opens a -wal or -journal at the first read.
    return failure(session_.refusal_cause, {Doing::opening, task.table}, session_.refusal, code);
  }
  const int primary = code & 0xFF;
  if (deadline_met_ &&
      (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_PROTOCOL)) {
    return failure(FailureKind::deadline, task,
                   words::out_of_time(time_allowed_, limits_.load_deadline, error), code);
  }
  // Under the ceiling only a load's own SQLite work allocates: what a file's formulas keep.
  if (primary == SQLITE_NOMEM) {
    return failure(FailureKind::budget, task,
                   words::formulas_need_more_memory(limits_.load_budget_bytes, error), code);
  }
  // SQLite calls a file damaged where pages its header promises are missing.
  const InventoryFile& file = snapshot_->file();
  if (primary == SQLITE_CORRUPT && !file.given_as_uri && snapshot_->kind() != SnapshotKind::copy) {
    if (const auto short_by = shortfall_now(file, task)) {
      return incomplete(path_, task, *short_by, code);
    }
  }
  if (code == SQLITE_READONLY_ROLLBACK) {
    return failure(FailureKind::refused_file, task,
                   words::writer_stopped_mid_change(file.real_path + "-journal", error), code);
  }
  return failure(FailureKind::sqlite, task, error, code);
}

InventoryError Connection::failure(FailureKind cause, const Task& task, std::string_view detail,
                                   int sqlite_code, int column) const {
  return stop(cause, task, path_, detail, sqlite_code, column);
}

} // namespace varnel::detail
