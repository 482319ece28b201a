/*
 * Turns a bare SQLite failure into one that says what in the file caused it, by probing the same
 * connection again after the read has stopped. The failure's kind and primary result code pick the
 * probe: over-length failures lead to a search for the column, generic errors to a search for a
 * view behind a virtual table, and refused NULLs to the column's definition. A finding gives a new
 * error that keeps the SQLite code and adds the cause; without one, the caller gets back the error
 * it passed in. Probes that fail count as having found nothing.
 */
#include "story/failure_cause.hpp"

#include "sql/record_columns.hpp"

#include <cctype>

namespace varnel::detail {
namespace {

// Only SQLite's own failures need a cause named; the reader's own stops (a refused value or
// file, the budget, the deadline) name theirs already.
bool explained_by_sqlite(const InventoryError& error) {
  return error.kind() == FailureKind::sqlite;
}

bool is_too_big(const InventoryError& error) {
  // Extended result codes keep the primary code in their low byte, so the mask makes this hold for
  // either form.
  return (error.sqlite_code() & 0xFF) == SQLITE_TOOBIG;
}

std::size_t max_value_bytes(const Connection& connection) {
  return static_cast<std::size_t>(connection.limits().max_value_bytes);
}

// Runs `sql` with `text` bound to ?1 and returns the first column of its first row.
std::optional<std::string> first_text(sqlite3* db, std::string_view sql, std::string_view text) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // The result of the prepare is not looked at: on failure SQLite leaves `raw` null, which the
  // test of `stmt` below catches before anything is bound.
  const StatementPtr stmt(raw);
  if (!stmt ||
      sqlite3_bind_text(raw, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_step(raw) != SQLITE_ROW || sqlite3_column_type(raw, 0) == SQLITE_NULL) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
}

// The first of the twelve columns of `table` whose value is longer than SQLite may build.
std::optional<std::size_t> oversized_column(sqlite3* db, std::string_view table) {
  // One query per column, so that a failing step can only be about that column. This may scan the
  // table once for each column, which is acceptable only because the read has already failed.
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    const std::string sql = "SELECT length(" + std::string(kDeviceFields[i].column) + ") FROM " +
                            quoted_identifier(table);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    const StatementPtr stmt(raw);
    // Stays an error if the statement could not be prepared, so such a column is passed over and
    // the search goes on.
    int rc = SQLITE_ERROR;
    // The lengths themselves are not used; stepping makes SQLite produce each value, and `rc`
    // keeps the code that ended the scan.
    while (stmt && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if ((rc & 0xFF) == SQLITE_TOOBIG) {
      return i;
    }
  }
  return std::nullopt;
}

// The view that the virtual table `table` takes its rows from, such as the external content
// of a full-text table; reading it fails, since the connection reads no views.
std::optional<std::string> view_read_by(sqlite3* db, std::string_view table) {
  const auto sql = first_text(db,
                              "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1 "
                              "AND sql LIKE 'CREATE VIRTUAL TABLE%'",
                              table);
  const auto content = sql ? content_table_of(*sql) : std::nullopt;
  if (!content) {
    return std::nullopt;
  }
  // The option's spelling of the name may differ in case from the view's own, hence NOCASE:
  // content='Parts' finds a view created as parts.
  return first_text(db,
                    "SELECT name FROM sqlite_master WHERE type = 'view' AND name = ?1 "
                    "COLLATE NOCASE",
                    *content);
}

std::string_view trimmed(std::string_view text) {
  // The cast matters: std::isspace is undefined for negative values, which bytes of non-ASCII text
  // can be where char is signed.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// `text` without its SQL quotes ('x', "x", `x` or [x]), doubled quotes made single.
std::string unquoted(std::string_view text) {
  // A lone quote character would otherwise match itself as opening and closing, and the size minus
  // 2 below would wrap round.
  if (text.size() < 2) {
    return std::string(text);
  }
  const char open = text.front();
  const char close = open == '[' ? ']' : open;
  if ((open != '\'' && open != '"' && open != '`' && open != '[') || text.back() != close) {
    return std::string(text);
  }
  std::string plain;
  const std::string_view inner = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    plain += inner[i];
    // With 'it''s' the inner text is it''s: the first inner quote is kept, the second skipped,
    // giving it's. Brackets have no doubled form, so ] is left out.
    if (inner[i] == close && close != ']' && i + 1 < inner.size() && inner[i + 1] == close) {
      ++i;
    }
  }
  return plain;
}

} // namespace

std::optional<std::string> content_table_of(std::string_view create_sql) {
  const std::size_t open = create_sql.find('(');
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  // The module's arguments, split at the commas outside quotes and brackets.
  std::size_t start = open + 1;
  char quote = 0;
  int depth = 0;
  for (std::size_t i = start; i < create_sql.size(); ++i) {
    const char c = create_sql[i];
    if (quote != 0) {
      // A doubled quote closes the string and the next character reopens it, so no comma inside is
      // taken for a separator.
      quote = c == quote ? 0 : quote;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(') {
      // Commas inside nested parentheses belong to one argument; only those at depth 0 split the
      // list.
      ++depth;
    } else if ((c == ',' || c == ')') && depth == 0) {
      const std::string_view argument = trimmed(create_sql.substr(start, i - start));
      constexpr std::string_view kOption = "content";
      if (argument.size() > kOption.size()) {
        std::string key(argument.substr(0, kOption.size()));
        for (char& k : key) {
          k = static_cast<char>(std::tolower(static_cast<unsigned char>(k)));
        }
        const std::string_view rest = trimmed(argument.substr(kOption.size()));
        // The = must follow the key directly or after spaces. For content_rowid='id' the rest is
        // _rowid='id', so it is not mistaken for content.
        if (key == kOption && !rest.empty() && rest.front() == '=') {
          return unquoted(trimmed(rest.substr(1)));
        }
      }
      // The parenthesis that closes the list also ends its last argument, so the check above comes
      // before leaving the loop.
      if (c == ')') {
        break;
      }
      start = i + 1;
    } else if (c == ')') {
      --depth;
    }
  }
  return std::nullopt;
}

InventoryError explain_list_failure(const Connection& connection, const InventoryError& error) {
  if (explained_by_sqlite(error) && is_too_big(error)) {
    return connection.failure(
        FailureKind::refused_file, {Doing::listing, {}},
        words::schema_entry_too_long(max_value_bytes(connection), connection.sqlite_error()),
        error.sqlite_code());
  }
  return error;
}

InventoryError explain_table_failure(const Connection& connection, const Task& task,
                                     const InventoryError& error, bool stepping) {
  if (!explained_by_sqlite(error)) {
    return error;
  }
  sqlite3* db = connection.handle();
  // Copied before the probes below, since their statements on this connection can replace SQLite's
  // last error message.
  const std::string sqlite_error = connection.sqlite_error();
  const std::size_t limit = max_value_bytes(connection);
  // Before any row is stepped no record value has been read, so the excess length is put down to
  // the schema and the whole file is refused.
  if (is_too_big(error) && !stepping) {
    return connection.failure(FailureKind::refused_file, task,
                              words::schema_entry_too_long(limit, sqlite_error),
                              error.sqlite_code());
  }
  if (is_too_big(error)) {
    if (const auto column = oversized_column(db, task.table)) {
      const int index = static_cast<int>(*column);
      return connection.failure(
          FailureKind::refused_value, task,
          words::value_too_long_in(index, kDeviceFields[*column].column, limit, sqlite_error),
          error.sqlite_code(), index);
    }
    // The probe may not meet the failure again; the value is then still reported as too long, just
    // without its column.
    return connection.failure(FailureKind::refused_value, task,
                              words::value_too_long(limit, sqlite_error), error.sqlite_code());
  }
  // SQLITE_ERROR is SQLite's catch-all code, so the view is blamed only if the schema really shows
  // one behind this table.
  if ((error.sqlite_code() & 0xFF) == SQLITE_ERROR) {
    if (const auto view = view_read_by(db, task.table)) {
      return connection.failure(FailureKind::refused_file, task,
                                words::reads_a_view(*view, sqlite_error), error.sqlite_code());
    }
  }
  return error;
}

InventoryError explain_refused_value(const Connection& connection, const RefusedValue& refused) {
  if (refused.storage_class != SQLITE_NULL) {
    return refused;
  }
  std::optional<RecordColumn> column;
  try {
    // The refused column's number indexes the result directly, so both must count the columns in
    // the same order.
    column = record_columns_of(
        connection,
        {Doing::reading_table, refused.table()})[static_cast<std::size_t>(refused.column())];
  } catch (const InventoryError&) {
    return refused; // the schema cannot be looked at: the first stop stands
  }
  if (column && (column->hidden == 2 || column->hidden == 3)) { // a generated column
    // The first message is kept and extended, and kind, code, table and column carry over, so
    // callers that test them see no difference.
    return InventoryError(std::string(refused.what()) +
                              words::generated_column_gave_null(max_value_bytes(connection)),
                          refused.kind(), refused.sqlite_code(), refused.table(), refused.column());
  }
  if (column && column->default_value) {
    // SQLite computes no formula for a record stored before its column was added.
    return InventoryError(std::string(refused.what()) + words::formula_default_gave_null(),
                          refused.kind(), refused.sqlite_code(), refused.table(), refused.column());
  }
  return refused;
}

} // namespace varnel::detail
