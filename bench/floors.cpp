/*
 * Reads an inventory into records and appends records to a store, using the header's plain
 * templates.
 */
#include "floors.hpp"

namespace varnel::bench {

std::vector<DeviceRecord> bare_records(const std::string& path) {
  std::vector<DeviceRecord> records;
  bare_read(path, [&](sqlite3_stmt* stmt) {
    // The reference is good only for this row, as the next emplace_back may move the records.
    DeviceRecord& record = records.emplace_back();
    for (int i = 0; i < static_cast<int>(kDeviceFieldCount); ++i) {
      record.*kDeviceFields[static_cast<std::size_t>(i)].member =
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
  });
  return records;
}

void bare_insert(GtkListStore* store, const std::vector<DeviceRecord>& records) {
  BareInserter inserter;
  for (const DeviceRecord& record : records) {
    // The inserter's values borrow these pointers for the call; the store takes its own copy.
    inserter.insert(store,
                    [&](std::size_t i) { return (record.*kDeviceFields[i].member).c_str(); });
  }
}

} // namespace varnel::bench
