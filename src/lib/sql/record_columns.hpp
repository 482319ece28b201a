#pragma once

// The twelve record columns of a table as its schema declares them.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/device_record.hpp"
#include "sql/sqlite_connection.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::detail {

// One of the twelve columns as PRAGMA table_xinfo describes it.
struct RecordColumn {
  int hidden = 0;                           // 2: virtual generated, 3: stored generated
  std::optional<std::string> default_value; // the default's expression as written
};

// The twelve columns of `task.table` in field order, those it lacks left empty.
std::array<std::optional<RecordColumn>, kDeviceFieldCount>
record_columns_of(const Connection& connection, const Task& task);

// Stops when two schema entries share one root page: SQLite would read the same rows for
// both, as often as the file lists them, and `PRAGMA quick_check` calls such a file corrupt.
void check_root_pages(const Connection& connection);

} // namespace varnel::detail
