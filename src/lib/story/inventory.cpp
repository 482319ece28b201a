#include "inventory.hpp"

#include "base/read_limits.hpp"
#include "base/stop_words.hpp"
#include "sql/record_columns.hpp"
#include "sql/sqlite_connection.hpp"
#include "sql/text_value.hpp"
#include "story/failure_cause.hpp"
#include "story/inventory_reader.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

namespace varnel {
namespace {

using detail::Connection;
using detail::Extent;
using detail::StatementPtr;
using detail::Task;

constexpr std::string_view kTableListQuery =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY 1";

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
  return "SELECT " + columns + " FROM " + detail::quoted_identifier(table);
}

// Runs `read`, turning any failure that is not already a stop into one, so that callers need to
// handle a single kind of error.
template <typename Read> auto as_stop(const std::string& path, Read&& read) {
  const detail::Task reading{detail::Doing::reading, {}};
  try {
    return read();
  } catch (const InventoryError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw detail::stop(FailureKind::memory, reading, path, detail::words::memory_ran_out(),
                       SQLITE_NOMEM);
  } catch (const std::exception& e) {
    throw detail::stop(FailureKind::setup, reading, path, e.what());
  }
}

// How many records go in between two lowerings of SQLite's heap ceiling: each takes a lock.
constexpr std::size_t kRecordsPerCeiling = 1024;

void read_table(const Connection& connection, const std::string& table, DeviceRecords& records,
                std::size_t& cost) {
  const Task task{detail::Doing::reading_table, table};
  const std::size_t budget = connection.limits().load_budget_bytes;
  bool stepping = false;
  try {
    const StatementPtr stmt = connection.prepare(record_query(table), task);
    stepping = true;
    std::array<std::string_view, kDeviceFieldCount> texts;
    while (connection.step(stmt.get(), task)) {
      std::size_t text = 0;
      for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
        texts[i] = detail::read_text(stmt.get(), static_cast<int>(i), task, connection.path());
        text += texts[i].size();
      }
      records.push_back(texts);
      cost += detail::record_cost(text);
      const bool checked_heap = records.size() % kRecordsPerCeiling == 0;
      if (cost > budget || (checked_heap && !connection.leave_to_sqlite(budget - cost))) {
        throw connection.failure(FailureKind::budget, task,
                                 detail::words::budget_exceeded(records.size(), budget), 0);
      }
    }
  } catch (const detail::RefusedValue& refused) {
    throw detail::explain_refused_value(connection, refused);
  } catch (const InventoryError& error) {
    throw detail::explain_table_failure(connection, task, error, stepping);
  } catch (const std::bad_alloc&) {
    throw connection.failure(FailureKind::memory, task, detail::words::memory_ran_out(),
                             SQLITE_NOMEM);
  }
}

} // namespace

namespace detail {

// Runs `read` on a connection of its own, and, by the snapshot's rule 7, again on a fresh one
// until the deadline when another file took the path's place as it was opened, when a -journal
// or -wal went away as SQLite opened it (its program ended meanwhile), or when a read proven only
// afterwards found the file changed under it. A failure that
// stays is said by its first cause of these: the file changed under the read (whatever SQLite made
// of that); what `explain` finds in the schema; the stop as thrown.
template <typename Read, typename Explain>
auto read_with_fresh_connections(const std::string& path, const ReadLimits& limits,
                                 std::chrono::milliseconds time_allowed, Extent extent, Read&& read,
                                 Explain&& explain) {
  return as_stop(path, [&] {
    const auto deadline = std::chrono::steady_clock::now() + time_allowed;
    // Time that runs out in a read made again names the change that sent the load to read
    // again, never storage too slow.
    std::optional<InventoryError> last_change;
    LookAgain look_again;
    const auto name_last_change = [&](const InventoryError& error) {
      if (last_change && error.kind() == FailureKind::deadline) {
        throw *last_change;
      }
    };
    for (;;) {
      std::optional<Connection> connection;
      try {
        connection.emplace(path, limits, time_allowed, deadline, extent);
      } catch (const InventoryError& error) {
        // Another file took the path's place as it was opened: a fresh look finds it.
        if (error.kind() == FailureKind::changed && wait_to_open_again(path, deadline)) {
          last_change = error;
          continue;
        }
        name_last_change(error);
        throw;
      }
      std::optional<decltype(read(*connection))> result;
      try {
        result.emplace(read(*connection));
      } catch (const InventoryError& error) {
        name_last_change(error);
        if (connection->companion_went_away() && look_again.wait(deadline)) {
          last_change = error;
          continue;
        }
        try {
          connection->confirm_unchanged();
        } catch (const InventoryError& change) {
          if (change.kind() != FailureKind::changed || !connection->proven_afterwards() ||
              !look_again.wait(deadline)) {
            throw;
          }
          last_change = change;
          continue;
        }
        explain(*connection, error);
        throw;
      }
      connection->close();
      return std::move(*result);
    }
  });
}

// The user tables of the connection's snapshot, in the table-list query's order.
std::vector<std::string> list_tables(const Connection& connection, const Task& task) {
  std::vector<std::string> tables;
  const StatementPtr stmt = connection.prepare(kTableListQuery, task);
  const Task schema{Doing::reading_table, "sqlite_master"};
  while (connection.step(stmt.get(), task)) {
    tables.emplace_back(read_text(stmt.get(), 0, schema, connection.path()));
  }
  return tables;
}

// Stops unless `handed`, in any order, names exactly the user tables of the snapshot: records
// read from a list another state had would make a state the file never had.
void confirm_same_tables(const Connection& connection, std::vector<std::string> handed,
                         std::vector<std::string> listed) {
  std::sort(handed.begin(), handed.end());
  std::sort(listed.begin(), listed.end());
  if (handed == listed) {
    return;
  }
  std::vector<std::string> came;
  std::vector<std::string> went;
  std::set_difference(listed.begin(), listed.end(), handed.begin(), handed.end(),
                      std::back_inserter(came));
  std::set_difference(handed.begin(), handed.end(), listed.begin(), listed.end(),
                      std::back_inserter(went));
  throw connection.failure(FailureKind::changed, {Doing::beginning, {}},
                           words::tables_changed(came, went), 0);
}

std::vector<std::string> read_tables(const std::string& path, const ReadLimits& limits) {
  const auto list = [&](Connection& connection) {
    const Task task{Doing::listing, {}};
    connection.begin_read(task);
    std::vector<std::string> tables = list_tables(connection, task);
    check_root_pages(connection);
    connection.end_read(task);
    return tables;
  };
  return read_with_fresh_connections(path, limits, limits.list_share, Extent::schema, list,
                                     [](const Connection& connection, const InventoryError& error) {
                                       throw explain_list_failure(connection, error);
                                     });
}

DeviceRecords read_data(const std::string& path, std::vector<std::string> tables,
                        const ReadLimits& limits) {
  // One read transaction: every table comes from the same committed state of the file, one in
  // which the tables are the ones listed, and the lock is waited for once for the whole load
  // rather than for each table.
  const auto load = [&](Connection& connection) {
    DeviceRecords records;
    std::size_t cost = 0;
    const Task beginning{Doing::beginning, {}};
    connection.begin_read(beginning);
    confirm_same_tables(connection, tables, list_tables(connection, beginning));
    for (const std::string& table : tables) {
      read_table(connection, table, records, cost);
    }
    connection.end_read({Doing::ending, {}});
    return records;
  };
  return read_with_fresh_connections(path, limits, limits.load_deadline - limits.list_share,
                                     Extent::all, load,
                                     [](const Connection&, const InventoryError&) {});
}

} // namespace detail

std::vector<std::string> get_tables(const std::string& path) {
  return detail::read_tables(path, detail::ReadLimits{});
}

DeviceRecords get_data(const std::string& path, std::vector<std::string> tables) {
  return detail::read_data(path, std::move(tables), detail::ReadLimits{});
}

} // namespace varnel
