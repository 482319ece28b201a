#include "sql/text_value.hpp"

#include "base/utf8.hpp"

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

[[noreturn]] void refuse_value(sqlite3_stmt* stmt, int index, const Task& task,
                               std::string_view path, const std::string& problem,
                               int storage_class = SQLITE_TEXT) {
  const char* name = sqlite3_column_name(stmt, index);
  throw RefusedValue(stop(FailureKind::refused_value, task, path,
                          words::value_refused(index, name ? name : "?", problem), 0, index),
                     storage_class);
}

} // namespace

std::string_view read_text(sqlite3_stmt* stmt, int index, const Task& task, std::string_view path) {
  // The column's value is fetched once and then asked for its class, text and length: the same
  // answers as sqlite3_column_type/text/bytes, without the per-call statement lookup, which
  // makes up a fifth of the reading time. The connection is single-threaded, so the value needs
  // no mutex.
  sqlite3_value* column = sqlite3_column_value(stmt, index);
  const int type = sqlite3_value_type(column);
  if (type != SQLITE_TEXT) {
    refuse_value(stmt, index, task, path, words::not_text(storage_class_name(type)), type);
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(column));
  if (text == nullptr) {
    refuse_value(stmt, index, task, path, words::no_text());
  }
  const std::string_view bytes(text, static_cast<std::size_t>(sqlite3_value_bytes(column)));
  if (const std::size_t bad = find_invalid_utf8(bytes); bad != std::string_view::npos) {
    refuse_value(stmt, index, task, path, words::not_utf8(bad));
  }
  return bytes;
}

} // namespace varnel::detail
