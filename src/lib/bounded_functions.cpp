#include "bounded_functions.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace varnel::detail {
namespace {

// Offsets searched between two looks at the clock: milliseconds of work even for the longest
// pattern the value limit allows.
constexpr long kOffsetsPerLook = 1024;

struct Deadline {
  PastDeadline past;
  void* context;
};

bool out_of_time(sqlite3_context* ctx, long offset) {
  if (offset % kOffsetsPerLook != 0) {
    return false;
  }
  const auto* deadline = static_cast<const Deadline*>(sqlite3_user_data(ctx));
  if (!deadline->past(deadline->context)) {
    return false;
  }
  sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
  return true;
}

struct ValueFree {
  void operator()(sqlite3_value* value) const noexcept { sqlite3_value_free(value); }
};
using ValuePtr = std::unique_ptr<sqlite3_value, ValueFree>;

const char* text_of(sqlite3_value* value) {
  return reinterpret_cast<const char*>(sqlite3_value_text(value));
}

// replace(X, Y, Z) as SQLite's: NULL if any is NULL, X unchanged for an empty Y.
void bounded_replace(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* text = text_of(argv[0]);
  if (text == nullptr) {
    return;
  }
  const auto text_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const char* pattern = text_of(argv[1]);
  if (pattern == nullptr) {
    return;
  }
  if (pattern[0] == '\0') {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const auto pattern_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  const char* replacement = text_of(argv[2]);
  if (replacement == nullptr) {
    return;
  }
  const auto replacement_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[2]));
  std::string out;
  std::size_t i = 0;
  for (long looked = 0; i + pattern_size <= text_size; ++looked) {
    if (out_of_time(ctx, looked)) {
      return;
    }
    if (text[i] == pattern[0] && std::memcmp(text + i, pattern, pattern_size) == 0) {
      out.append(replacement, replacement_size);
      i += pattern_size;
    } else {
      out += text[i++];
    }
  }
  out.append(text + i, text_size - i);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// instr(X, Y) as SQLite's: the 1-based position of Y in X, in characters for text and bytes
// for two blobs; 0 when absent, NULL if either is NULL.
void bounded_instr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int haystack_type = sqlite3_value_type(argv[0]);
  const int needle_type = sqlite3_value_type(argv[1]);
  if (haystack_type == SQLITE_NULL || needle_type == SQLITE_NULL) {
    return;
  }
  const bool blobs = haystack_type == SQLITE_BLOB && needle_type == SQLITE_BLOB;
  // A blob beside a text is searched as text, read from copies so the arguments stay blobs.
  const bool mixed = !blobs && (haystack_type == SQLITE_BLOB || needle_type == SQLITE_BLOB);
  const ValuePtr haystack_copy(mixed ? sqlite3_value_dup(argv[0]) : nullptr);
  const ValuePtr needle_copy(mixed ? sqlite3_value_dup(argv[1]) : nullptr);
  sqlite3_value* haystack_value = mixed ? haystack_copy.get() : argv[0];
  sqlite3_value* needle_value = mixed ? needle_copy.get() : argv[1];
  if (haystack_value == nullptr || needle_value == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  const void* haystack_bytes =
      blobs ? sqlite3_value_blob(haystack_value) : sqlite3_value_text(haystack_value);
  long haystack_size = sqlite3_value_bytes(haystack_value);
  const void* needle_bytes =
      blobs ? sqlite3_value_blob(needle_value) : sqlite3_value_text(needle_value);
  const long needle_size = sqlite3_value_bytes(needle_value);
  if (needle_size > 0 && (haystack_bytes == nullptr || needle_bytes == nullptr)) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  long position = 1;
  if (needle_size > 0) {
    const auto* haystack = static_cast<const unsigned char*>(haystack_bytes);
    const auto* needle = static_cast<const unsigned char*>(needle_bytes);
    for (long looked = 0; needle_size <= haystack_size &&
                          (haystack[0] != needle[0] ||
                           std::memcmp(haystack, needle, static_cast<std::size_t>(needle_size)));
         ++looked) {
      if (out_of_time(ctx, looked)) {
        return;
      }
      ++position;
      do { // to the next character of text
        --haystack_size;
        ++haystack;
      } while (!blobs && haystack_size > 0 && (haystack[0] & 0xc0) == 0x80);
    }
    if (needle_size > haystack_size) {
      position = 0;
    }
  }
  sqlite3_result_int64(ctx, position);
}

} // namespace

bool install_bounded_functions(sqlite3* db, PastDeadline past_deadline, void* context) {
  auto* deadline = new Deadline{past_deadline, context};
  const auto release = [](void* data) { delete static_cast<Deadline*>(data); };
  // Innocuous and deterministic like the built-ins, so that schemas may still use them.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  // The first registration owns `deadline` and frees it with the connection.
  return sqlite3_create_function_v2(db, "replace", 3, kFlags, deadline, &bounded_replace, nullptr,
                                    nullptr, release) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "instr", 2, kFlags, deadline, &bounded_instr, nullptr,
                                    nullptr, nullptr) == SQLITE_OK;
}

} // namespace varnel::detail
