/*
 * Judges from the schema alone whether reading the inventory would make SQLite evaluate
 * expressions stored in the file or visit the same pages under two names. check_record_columns
 * takes the columns that record_columns_of matched to kDeviceFields and hands each default's text
 * to is_plain_literal. check_root_pages works apart from these, over the whole schema instead of
 * one table. Both throw at the first finding and otherwise return nothing. No state is kept
 * between calls, so a verdict covers only the schema as it stood then.
 */
#include "record_columns.hpp"

#include "diagnostic_text.hpp"

#include <cctype>
#include <string>

namespace varnel::detail {
namespace {

// Equal but for ASCII case, as SQLite matches names.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because sqlite3_strnicmp alone would accept a name that merely
  // begins with the other.
  return a.size() == b.size() &&
         sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

// The view points into SQLite's own memory and ends with the next step or finalize of the
// statement, so callers copy what they keep. NULL gives an empty view.
std::string_view text_of(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string_view();
}

bool is_number(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  bool digits = false;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+' && c != 'x' && c != 'X' &&
               !std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Letters alone are no number: "face" passes the loop as hex digits but has no decimal digit.
  return digits;
}

// 'text' with every inner quote doubled, or X'hex'.
bool is_quoted(std::string_view text) {
  if (text.size() >= 3 && (text.front() == 'x' || text.front() == 'X')) {
    text.remove_prefix(1);
  }
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') {
    return false;
  }
  const std::string_view inner = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // In 'it''s' the quote at index 2 of the inner text is followed by another, and both are
    // skipped. In 'a' || 'b' the inner quote is followed by a space, so the text is an expression
    // and is refused.
    if (inner[i] == '\'') {
      if (i + 1 >= inner.size() || inner[i + 1] != '\'') {
        return false;
      }
      ++i;
    }
  }
  return true;
}

} // namespace

bool is_plain_literal(std::string_view expression) {
  // SQLite keeps a default written in parentheses as it was written: ('') is as plain as ''.
  while (expression.size() >= 2 && expression.front() == '(' && expression.back() == ')') {
    // One pair goes per turn, with the spaces inside it, or the next pair would not be seen: "(
    // ('') )" becomes "('')", then "''".
    expression = expression.substr(1, expression.size() - 2);
    while (!expression.empty() && expression.front() == ' ') {
      expression.remove_prefix(1);
    }
    while (!expression.empty() && expression.back() == ' ') {
      expression.remove_suffix(1);
    }
  }
  for (const std::string_view keyword :
       {"NULL", "TRUE", "FALSE", "CURRENT_TIME", "CURRENT_DATE", "CURRENT_TIMESTAMP"}) {
    if (equal_ignoring_case(expression, keyword)) {
      return true;
    }
  }
  return is_quoted(expression) || is_number(expression);
}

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
        column.name = name;
        column.hidden = sqlite3_column_int(stmt.get(), 6);
        // SQL NULL here means no default at all, while DEFAULT NULL arrives as the text "NULL".
        if (sqlite3_column_type(stmt.get(), 4) != SQLITE_NULL) {
          column.default_value = std::string(text_of(stmt.get(), 4));
        }
      }
    }
  }
  return columns;
}

void check_record_columns(const Connection& connection, const Task& task) {
  const auto columns = record_columns_of(connection, task);
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    if (!columns[i]) {
      continue; // the record query names the missing column
    }
    const std::string column =
        "column " + std::to_string(i) + " '" + shown(columns[i]->name) + "' ";
    if (columns[i]->hidden == 2) {
      throw connection.failure(FailureKind::file_check, task,
                               column +
                                   "is computed by a formula of the file at every read (a "
                                   "virtual generated column); Varnel reads stored values only",
                               0, static_cast<int>(i));
    }
    // A column without a default passes, since rows older than it simply read as NULL.
    if (columns[i]->default_value && !is_plain_literal(*columns[i]->default_value)) {
      throw connection.failure(FailureKind::file_check, task,
                               column + "has a default computed by a formula of the file; "
                                        "Varnel reads plain defaults only",
                               0, static_cast<int>(i));
    }
  }
}

void check_root_pages(const Connection& connection) {
  const Task task{"cannot list the tables", {}};
  // Views and triggers have no root page and are left out. If a, b and c all name page 5, the row
  // holds a and c.
  const StatementPtr stmt = connection.prepare(
      "SELECT min(name), max(name) FROM sqlite_master WHERE rootpage > 0 GROUP BY rootpage "
      "HAVING count(*) > 1 LIMIT 1",
      task);
  if (connection.step(stmt.get(), task)) {
    const std::string first(text_of(stmt.get(), 0)), second(text_of(stmt.get(), 1));
    throw connection.failure(FailureKind::file_check, task,
                             "the schema entries '" + shown(first) + "' and '" + shown(second) +
                                 "' share one root page: the file is damaged (see PRAGMA "
                                 "quick_check)",
                             SQLITE_CORRUPT);
  }
}

} // namespace varnel::detail
