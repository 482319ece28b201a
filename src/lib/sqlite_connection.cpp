#include "sqlite_connection.hpp"

#include "inventory.hpp"

#include <string>

namespace varnel::detail {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

std::string sqlite_error_text(int code, const char* message) {
  return "SQLite error " + std::to_string(code) + ": " + (message ? message : sqlite3_errstr(code));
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

Connection::Connection(const std::string& path) : path_(path) {
  if (path.find('\0') != std::string::npos) {
    throw InventoryError("cannot open inventory '" + std::string(path.c_str()) +
                         "...': the path holds a NUL byte");
  }
  if (sqlite3_threadsafe() == 0 || configured_single_thread()) {
    throw InventoryError("cannot open inventory '" + path +
                         "': the SQLite library is not set up for multi-thread use");
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    const int code = raw ? sqlite3_extended_errcode(raw) : rc;
    db_.reset();
    throw InventoryError("cannot open inventory '" + path +
                         "': " + sqlite_error_text(code, message.c_str()));
  }
  sqlite3_extended_result_codes(db_.get(), 1);
  if (sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs) != SQLITE_OK) {
    throw failure("cannot set the busy timeout");
  }
}

void Connection::close() {
  sqlite3* raw = db_.release();
  const int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    std::string message = sqlite_error_text(sqlite3_extended_errcode(raw), sqlite3_errmsg(raw));
    // The handle stays with SQLite until its last statement goes; hand it back for cleanup.
    db_.reset(raw);
    throw InventoryError("cannot close inventory '" + path_ + "': " + message);
  }
}

StatementPtr Connection::prepare(std::string_view sql, std::string_view what) const {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) {
    throw failure(what);
  }
  return stmt;
}

bool Connection::step(sqlite3_stmt* stmt, std::string_view what) const {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt);
    return false;
  }
  InventoryError error = failure(what);
  sqlite3_reset(stmt);
  throw error;
}

InventoryError Connection::failure(std::string_view what) const {
  return InventoryError(
      std::string(what) + " in '" + path_ +
      "': " + sqlite_error_text(sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get())));
}

} // namespace varnel::detail
