#pragma once

#include <sqlite3.h>
#include <string>
#include <string_view>

namespace varnel::detail {

// Where a value is read, for the diagnostic of a refused one.
struct ReadContext {
  std::string_view path;
  std::string_view table;
};

// Copies column `index` of the current row of `stmt` into `value`, byte for byte; only TEXT
// that is valid UTF-8 is accepted, embedded NUL bytes included.
void read_text(sqlite3_stmt* stmt, int index, const ReadContext& where, std::string& value);

// Offset of the first byte that breaks UTF-8 in `bytes`, or npos when all of it is valid.
std::size_t find_invalid_utf8(std::string_view bytes);

} // namespace varnel::detail
