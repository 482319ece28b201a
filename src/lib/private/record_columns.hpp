#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "sqlite_connection.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::detail {

// One of the twelve columns as PRAGMA table_xinfo describes it.
struct RecordColumn {
  std::string name;                         // as the table spells it
  int hidden = 0;                           // 2: virtual generated, 3: stored generated
  std::optional<std::string> default_value; // the default's expression as written
};

// The twelve columns of `task.table` in field order, those it lacks left empty.
std::array<std::optional<RecordColumn>, kDeviceFieldCount>
record_columns_of(const Connection& connection, const Task& task);

// Stops before `task.table` is read when one of its twelve columns would make SQLite compute
// while reading: a virtual generated column, or a default (for rows older than the column)
// that is not a plain literal. One SQL function call there can run for minutes in a single
// step, beyond any deadline. Stored generated columns hold plain values and pass.
void check_record_columns(const Connection& connection, const Task& task);

// Whether `expression`, a column default as SQLite keeps its text, is a plain literal: a
// string, number, blob, NULL, TRUE, FALSE or one of the CURRENT_ date and time keywords.
bool is_plain_literal(std::string_view expression);

// Stops when two schema entries share one root page: SQLite would read the same rows for
// both, as often as the file lists them, and `PRAGMA quick_check` calls such a file corrupt.
void check_root_pages(const Connection& connection);

} // namespace varnel::detail
