#pragma once

// A record's field read as the TEXT it must be, or refused with its cause.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/stop_words.hpp"

#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::detail {

// A value that is not valid TEXT; what() names table, column and cause.
class RefusedValue : public InventoryError {
public:
  RefusedValue(const InventoryError& stop, int storage_class)
      : InventoryError(stop), storage_class(storage_class) {}
  int storage_class; // SQLite's storage class of the value
};

// Column `index` of the current row of `stmt`, read for `task` in the inventory at `path`, byte
// for byte; only TEXT that is valid UTF-8 is accepted, embedded NUL bytes included. The bytes
// are SQLite's own, valid until the statement steps on.
std::string_view read_text(sqlite3_stmt* stmt, int index, const Task& task, std::string_view path);

} // namespace varnel::detail
