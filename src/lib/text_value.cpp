#include "text_value.hpp"

#include "diagnostic_text.hpp"

#include <cstdint>
#include <cstring>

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
                         const std::string& problem, int storage_class = SQLITE_TEXT) {
  const char* name = sqlite3_column_name(stmt, index);
  throw RefusedValue("cannot read table '" + shown(where.table) + "' in '" +
                         shown_path(where.path) + "': column " + std::to_string(index) + " '" +
                         shown(name ? name : "?") + "' " + problem,
                     std::string(where.table), index, storage_class);
}

} // namespace

std::size_t find_invalid_utf8(std::string_view bytes) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* p = begin;
  while (p < end) {
    // Most inventory text is ASCII: skip it eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080u) {
        break;
      }
      p += 8;
    }
    if (p == end) {
      break;
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // Lead byte: length and the allowed range of the second byte, which excludes overlong
    // forms, UTF-16 surrogates and code points above U+10FFFF.
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return static_cast<std::size_t>(p - begin);
    }
    if (end - p < length || p[1] < low || p[1] > high) {
      return static_cast<std::size_t>(p - begin);
    }
    for (int i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        return static_cast<std::size_t>(p - begin);
      }
    }
    p += length;
  }
  return std::string_view::npos;
}

void read_text(sqlite3_stmt* stmt, int index, const ReadContext& where, std::string& value) {
  // The column's value is fetched once and then asked for its class, text and length: the same
  // answers as sqlite3_column_type/text/bytes, without the per-call statement lookup, which
  // makes up a fifth of the reading time. The connection is single-threaded, so the value needs
  // no mutex.
  sqlite3_value* column = sqlite3_column_value(stmt, index);
  const int type = sqlite3_value_type(column);
  if (type != SQLITE_TEXT) {
    refuse(stmt, index, where,
           std::string("holds a value of storage class ") + storage_class_name(type) + ", not TEXT",
           type);
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(column));
  if (text == nullptr) {
    refuse(stmt, index, where, "gave no text (out of memory)");
  }
  const std::string_view bytes(text, static_cast<std::size_t>(sqlite3_value_bytes(column)));
  if (const std::size_t bad = find_invalid_utf8(bytes); bad != std::string_view::npos) {
    refuse(stmt, index, where,
           "holds text that is not valid UTF-8 (invalid sequence at byte " + std::to_string(bad) +
               ")");
  }
  value = std::string(bytes);
}

} // namespace varnel::detail
