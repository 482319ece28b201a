#include "inventory.hpp"

#include "sqlite_connection.hpp"
#include "text_value.hpp"

#include <exception>
#include <string_view>
#include <utility>

namespace varnel {
namespace {

constexpr std::string_view kTableListQuery =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY 1";

constexpr std::string_view kRecordColumns =
    "kbwID, serialNo, vendor, model, cpuArch, ramSize, hddSize, mac, os, hostName, onLine, notice";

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

std::string record_query(std::string_view table) {
  std::string sql = "SELECT ";
  sql += kRecordColumns;
  sql += " FROM ";
  sql += quoted_identifier(table);
  return sql;
}

// Runs `read`, turning any failure that is not already a stop (memory running out on a huge
// inventory, say) into one, so that callers need to handle a single kind of error.
template <typename Read> auto as_stop(const std::string& path, Read&& read) {
  try {
    return read();
  } catch (const InventoryError&) {
    throw;
  } catch (const std::exception& e) {
    throw InventoryError("cannot read inventory '" + path + "': " + e.what());
  }
}

} // namespace

std::vector<std::string> get_tables(const std::string& path) {
  return as_stop(path, [&] {
    detail::Connection connection(path);
    std::vector<std::string> tables;
    {
      const detail::StatementPtr stmt =
          connection.prepare(kTableListQuery, "cannot list the tables");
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
    detail::Connection connection(path);
    std::vector<DeviceRecord> records;
    for (const std::string& table : tables) {
      const std::string what = "cannot read table '" + table + "'";
      const detail::StatementPtr stmt = connection.prepare(record_query(table), what);
      const detail::ReadContext where{path, table};
      while (connection.step(stmt.get(), what)) {
        DeviceRecord& record = records.emplace_back();
        for (int i = 0; i < static_cast<int>(kDeviceFields.size()); ++i) {
          detail::read_text(stmt.get(), i, where,
                            record.*kDeviceFields[static_cast<std::size_t>(i)]);
        }
      }
    }
    connection.close();
    return records;
  });
}

} // namespace varnel
