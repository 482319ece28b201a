#include "inventory.hpp"

#include "diagnostic_text.hpp"
#include "read_limits.hpp"
#include "sqlite_connection.hpp"
#include "text_value.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

namespace varnel {
namespace {

using detail::Connection;
using detail::shown;
using detail::StatementPtr;

constexpr std::string_view kTableListQuery =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY 1";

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

// "kbwID, serialNo, ..., notice": the twelve columns in field order.
std::string record_columns() {
  std::string columns;
  for (const DeviceField& field : kDeviceFields) {
    columns += columns.empty() ? "" : ", ";
    columns += field.column;
  }
  return columns;
}

std::string record_query(std::string_view table) {
  static const std::string columns = record_columns();
  return "SELECT " + columns + " FROM " + quoted_identifier(table);
}

// Runs `read`, turning any failure that is not already a stop (memory running out on a huge
// inventory, say) into one, so that callers need to handle a single kind of error.
template <typename Read> auto as_stop(const std::string& path, Read&& read) {
  try {
    return read();
  } catch (const InventoryError&) {
    throw;
  } catch (const std::exception& e) {
    throw InventoryError("cannot read inventory '" + detail::shown_path(path) + "': " + e.what());
  }
}

// The statements below run only after a read failed, to name its cause; they never throw, and
// any failure of their own leaves the first diagnostic as it was.

// Runs `sql` with `text` bound to ?1 and returns the first column of its first row.
std::optional<std::string> first_text(sqlite3* db, std::string_view sql, std::string_view text) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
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
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    const std::string sql = "SELECT length(" + std::string(kDeviceFields[i].column) + ") FROM " +
                            quoted_identifier(table);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    const StatementPtr stmt(raw);
    int rc = SQLITE_ERROR;
    while (stmt && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if ((rc & 0xFF) == SQLITE_TOOBIG) {
      return i;
    }
  }
  return std::nullopt;
}

// A view of the schema that the definition of the virtual table `table` names, such as the
// external content of a full-text table; an ordinary table cannot read a view.
std::optional<std::string> view_named_by(sqlite3* db, std::string_view table) {
  return first_text(db,
                    "SELECT v.name FROM sqlite_master AS t, sqlite_master AS v "
                    "WHERE t.name = ?1 AND t.type = 'table' AND v.type = 'view' "
                    "AND t.sql LIKE 'CREATE VIRTUAL TABLE%' "
                    "AND (instr(lower(t.sql), '''' || lower(v.name) || '''') "
                    "OR instr(lower(t.sql), '\"' || lower(v.name) || '\"') "
                    "OR instr(lower(t.sql), '=' || lower(v.name)) "
                    "OR instr(lower(t.sql), '= ' || lower(v.name))) "
                    "ORDER BY v.name LIMIT 1",
                    table);
}

// Names the cause of a failed read of `table` where SQLite's own words do not.
InventoryError explain_table_failure(const Connection& connection, std::string_view table,
                                     std::string_view what, const InventoryError& error) {
  sqlite3* db = connection.handle();
  const int primary = connection.error_code() & 0xFF;
  const std::string sqlite_error = connection.sqlite_error();
  if (primary == SQLITE_TOOBIG) {
    if (const auto column = oversized_column(db, table)) {
      return connection.failure(
          what, "column " + std::to_string(*column) + " '" +
                    std::string(kDeviceFields[*column].column) + "' holds a value longer than " +
                    std::string(detail::kValueLimitText) + " (" + sqlite_error + ")");
    }
  } else if (primary == SQLITE_ERROR) {
    if (const auto view = view_named_by(db, table)) {
      return connection.failure(what, "it reads the view '" + shown(*view) +
                                          "', and Varnel never reads views (" + sqlite_error + ")");
    }
  }
  return error;
}

// A NULL from a generated column may be SQLite's answer to a value over the length limit.
InventoryError explain_null(const Connection& connection, std::string_view table,
                            const detail::RefusedValue& refused) {
  const auto hidden =
      first_text(connection.handle(),
                 "SELECT hidden FROM pragma_table_xinfo(?1) WHERE name = '" +
                     std::string(kDeviceFields[static_cast<std::size_t>(refused.column)].column) +
                     "' COLLATE NOCASE",
                 table);
  if (hidden == "2" || hidden == "3") {
    return InventoryError(std::string(refused.what()) +
                          " (a generated column: its expression gives NULL, or a value longer "
                          "than " +
                          std::string(detail::kValueLimitText) + ")");
  }
  return refused;
}

void read_table(const Connection& connection, const std::string& table,
                std::vector<DeviceRecord>& records, std::size_t& bytes) {
  const std::string what = "cannot read table '" + shown(table) + "'";
  const detail::ReadContext where{connection.path(), table};
  try {
    const StatementPtr stmt = connection.prepare(record_query(table), what);
    while (connection.step(stmt.get(), what)) {
      DeviceRecord& record = records.emplace_back();
      for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
        std::string& value = record.*kDeviceFields[i].member;
        detail::read_text(stmt.get(), static_cast<int>(i), where, value);
        bytes += value.size();
      }
      if (bytes > detail::kMaxDataBytes) {
        throw connection.failure(what, "the records read so far exceed the " +
                                           std::to_string(detail::kMaxDataBytes >> 20) +
                                           " MiB of text Varnel reads in one load");
      }
    }
  } catch (const detail::RefusedValue& refused) {
    if (refused.storage_class == SQLITE_NULL) {
      throw explain_null(connection, table, refused);
    }
    throw;
  } catch (const InventoryError& error) {
    throw explain_table_failure(connection, table, what, error);
  }
}

} // namespace

std::vector<std::string> get_tables(const std::string& path) {
  return as_stop(path, [&] {
    Connection connection(path);
    std::vector<std::string> tables;
    {
      // The statement must be finalized before the connection can close.
      const StatementPtr stmt = connection.prepare(kTableListQuery, "cannot list the tables");
      const detail::ReadContext where{path, "sqlite_master"};
      while (connection.step(stmt.get(), "cannot list the tables")) {
        detail::read_text(stmt.get(), 0, where, tables.emplace_back());
      }
    }
    connection.close();
    return tables;
  });
}

std::vector<DeviceRecord> get_data(const std::string& path, std::vector<std::string> tables) {
  return as_stop(path, [&] {
    Connection connection(path);
    std::vector<DeviceRecord> records;
    std::size_t bytes = 0;
    // One read transaction: every table comes from the same committed state of the file, and
    // the busy timeout bounds the wait for the whole load rather than for each table.
    connection.execute("BEGIN", "cannot begin reading");
    for (const std::string& table : tables) {
      read_table(connection, table, records, bytes);
    }
    connection.execute("COMMIT", "cannot end reading");
    connection.close();
    return records;
  });
}

} // namespace varnel
