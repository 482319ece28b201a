/*
 * Reads the schema through a Connection, whose step() throws on an SQLite error, so a finished
 * loop has seen the last row. One function turns table_xinfo rows into an array indexed like
 * kDeviceFields; the other throws if its query finds a row.
 */
#include "sql/record_columns.hpp"

#include <string>

namespace varnel::detail {
namespace {

// Equal but for ASCII case, as SQLite matches names.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes first: only a.size() bytes are compared, so "id" would otherwise equal "id_old".
  return a.size() == b.size() &&
         sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

// The view borrows SQLite's memory, valid until the statement's next step; NULL gives an empty
// view.
std::string_view text_of(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string_view();
}

} // namespace

std::array<std::optional<RecordColumn>, kDeviceFieldCount>
record_columns_of(const Connection& connection, const Task& task) {
  std::array<std::optional<RecordColumn>, kDeviceFieldCount> columns;
  const StatementPtr stmt =
      connection.prepare("PRAGMA table_xinfo(" + quoted_identifier(task.table) + ")", task);
  while (connection.step(stmt.get(), task)) {
    // Rows: cid, name, type, notnull, dflt_value, pk, hidden.
    const std::string_view name = text_of(stmt.get(), 1);
    for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
      if (!columns[i] && equal_ignoring_case(name, kDeviceFields[i].column)) {
        RecordColumn& column = columns[i].emplace();
        column.hidden = sqlite3_column_int(stmt.get(), 6);
        // DEFAULT NULL arrives as the text "NULL", so it stays distinct from no default.
        if (sqlite3_column_type(stmt.get(), 4) != SQLITE_NULL) {
          column.default_value = std::string(text_of(stmt.get(), 4));
        }
      }
    }
  }
  return columns;
}

void check_root_pages(const Connection& connection) {
  const Task task{Doing::listing, {}};
  // Views and triggers have root page 0 and would otherwise group together. Two entries on page 5
  // count 2; min and max name both.
  const StatementPtr stmt = connection.prepare(
      "SELECT min(name), max(name) FROM sqlite_master WHERE rootpage > 0 GROUP BY rootpage "
      "HAVING count(*) > 1 LIMIT 1",
      task);
  if (connection.step(stmt.get(), task)) {
    const std::string first(text_of(stmt.get(), 0)), second(text_of(stmt.get(), 1));
    throw connection.failure(FailureKind::refused_file, task,
                             words::shared_root_page(first, second), SQLITE_CORRUPT);
  }
}

} // namespace varnel::detail
