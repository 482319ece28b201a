#include "text_value.hpp"

#include "inventory.hpp"

#include <glib.h>

namespace varnel::detail {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "INTEGER";
  case SQLITE_FLOAT:
    return "REAL";
  case SQLITE_BLOB:
    return "BLOB";
  case SQLITE_NULL:
    return "NULL";
  default:
    return "TEXT";
  }
}

[[noreturn]] void refuse(sqlite3_stmt* stmt, int index, const ReadContext& where,
                         const std::string& problem) {
  const char* name = sqlite3_column_name(stmt, index);
  throw InventoryError("cannot read table '" + std::string(where.table) + "' in '" +
                       std::string(where.path) + "': column " + std::to_string(index) + " '" +
                       (name ? name : "?") + "' " + problem);
}

} // namespace

std::size_t find_invalid_utf8(std::string_view bytes) {
  // GLib refuses NUL bytes, which are valid UTF-8, so each NUL-free run is checked on its own.
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t stop = bytes.find('\0', start);
    if (stop == std::string_view::npos) {
      stop = bytes.size();
    }
    const gchar* end = nullptr;
    if (!g_utf8_validate_len(bytes.data() + start, stop - start, &end)) {
      return static_cast<std::size_t>(end - bytes.data());
    }
    start = stop + 1;
  }
  return std::string_view::npos;
}

std::string read_text(sqlite3_stmt* stmt, int index, const ReadContext& where) {
  const int type = sqlite3_column_type(stmt, index);
  if (type != SQLITE_TEXT) {
    refuse(stmt, index, where,
           std::string("holds a value of storage class ") + storage_class_name(type) +
               ", not TEXT");
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  if (text == nullptr) {
    refuse(stmt, index, where, "gave no text (out of memory)");
  }
  const std::string_view bytes(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
  if (const std::size_t bad = find_invalid_utf8(bytes); bad != std::string_view::npos) {
    refuse(stmt, index, where,
           "holds text that is not valid UTF-8 (invalid sequence at byte " + std::to_string(bad) +
               ")");
  }
  return std::string(bytes);
}

} // namespace varnel::detail
