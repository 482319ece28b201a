#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "inventory.hpp"

#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::detail {

// Where a value is read, for the diagnostic of a refused one.
struct ReadContext {
  std::string_view path;
  std::string_view table;
};

// A value that is not valid TEXT; what() names table, column and cause.
class RefusedValue : public InventoryError {
public:
  RefusedValue(const std::string& diagnostic, std::string table, int column, int storage_class)
      : InventoryError(diagnostic, FailureKind::value, 0, std::move(table), column),
        storage_class(storage_class) {}
  int storage_class; // SQLite's storage class of the value
};

// Copies column `index` of the current row of `stmt` into `value`, byte for byte; only TEXT
// that is valid UTF-8 is accepted, embedded NUL bytes included.
void read_text(sqlite3_stmt* stmt, int index, const ReadContext& where, std::string& value);

// Offset of the first byte that breaks UTF-8 in `bytes`, or npos when all of it is valid.
std::size_t find_invalid_utf8(std::string_view bytes);

} // namespace varnel::detail
