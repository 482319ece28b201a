#pragma once

#include "inventory.hpp"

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

// One read-only-by-use connection to an inventory file, living for one reader call.
class Connection {
public:
  explicit Connection(const std::string& path);

  // Closes the connection, stopping if SQLite refuses; the destructor closes silently.
  void close();

  // Prepares one statement; its text is not needed afterwards.
  StatementPtr prepare(std::string_view sql, std::string_view what) const;

  // Advances `stmt`; true for a row, false when done (the statement is then reset).
  bool step(sqlite3_stmt* stmt, std::string_view what) const;

  // "<what> in '<path>': SQLite error <code>: <message>", from the connection's last error.
  InventoryError failure(std::string_view what) const;

  const std::string& path() const { return path_; }

private:
  std::string path_;
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
};

} // namespace varnel::detail
