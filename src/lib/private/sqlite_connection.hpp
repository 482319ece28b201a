#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "inventory.hpp"

#include <chrono>
#include <memory>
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

// One read-only-by-use connection to an inventory file, living for one reader call, set up as
// SQLite advises for files from untrusted sources and bounded in time from its open.
class Connection {
public:
  explicit Connection(const std::string& path);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the connection, stopping if SQLite refuses; the destructor closes silently.
  void close();

  // Prepares one statement; its text is not needed afterwards.
  StatementPtr prepare(std::string_view sql, std::string_view what) const;

  // Advances `stmt`; true for a row, false when done (the statement is then reset).
  bool step(sqlite3_stmt* stmt, std::string_view what) const;

  // Runs a statement that returns no rows, such as BEGIN.
  void execute(std::string_view sql, std::string_view what) const;

  // "<what> in '<path>': <cause>", from the connection's last error.
  InventoryError failure(std::string_view what) const;
  // The same with the cause given.
  InventoryError failure(std::string_view what, std::string_view cause) const;

  // SQLite's extended code and message of the last error, shown safely.
  std::string sqlite_error() const;
  int error_code() const { return sqlite3_extended_errcode(db_.get()); }

  sqlite3* handle() const { return db_.get(); }
  const std::string& path() const { return path_; }

private:
  static int on_progress(void* connection) noexcept;
  void harden(bool had_wal);

  std::string path_;
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
  std::chrono::steady_clock::time_point deadline_;
  bool out_of_time_ = false;
};

} // namespace varnel::detail
