#include "sql/bounded_functions.hpp"

#include "sql/sqlite_connection.hpp"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace varnel::detail {
namespace {

// Byte comparisons between two looks at the clock: well under a millisecond of work.
constexpr long kWorkPerLook = 1 << 16;

// SQLite's own printf(), on a connection of the reader's own where it is not replaced, opened
// at the first call.
class OwnPrintf {
public:
  // Answers `ctx` as SQLite's printf() answers `argv`, within the length limit `limit`.
  void call(sqlite3_context* ctx, int argc, sqlite3_value** argv, int limit) {
    StatementPtr& stmt = by_arity_[argc];
    if (stmt == nullptr) {
      std::string sql = "SELECT printf(";
      for (int i = 1; i <= argc; ++i) {
        sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
      }
      stmt.reset(prepared(sql + ")"));
    }
    if (stmt == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, limit);
    for (int i = 0; i < argc; ++i) {
      if (const int rc = sqlite3_bind_value(stmt.get(), i + 1, argv[i]); rc != SQLITE_OK) {
        sqlite3_clear_bindings(stmt.get());
        sqlite3_result_error_code(ctx, rc);
        return;
      }
    }
    answer(ctx, stmt.get());
  }

private:
  // `sql` prepared on the connection, or null where it or the connection failed.
  sqlite3_stmt* prepared(const std::string& sql) {
    if (db_ == nullptr) {
      sqlite3* raw = nullptr;
      const int rc =
          sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      db_.reset(raw);
      if (rc != SQLITE_OK) {
        db_.reset();
        return nullptr;
      }
    }
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
    return raw;
  }

  void answer(sqlite3_context* ctx, sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      sqlite3_result_value(ctx, sqlite3_column_value(stmt, 0));
    } else if (const int code = sqlite3_errcode(db_.get()); code == SQLITE_NOMEM) {
      sqlite3_result_error_nomem(ctx);
    } else if (code == SQLITE_TOOBIG) {
      sqlite3_result_error_toobig(ctx);
    } else {
      sqlite3_result_error(ctx, sqlite3_errmsg(db_.get()), -1);
      sqlite3_result_error_code(ctx, sqlite3_extended_errcode(db_.get()));
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  // The connection first: its statements are finalized before it closes.
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
  std::map<int, StatementPtr> by_arity_;
};

struct Deadline {
  PastDeadline past;
  void* context;
  // Whether replace() with an empty pattern gives X as it is rather than as text, which
  // differs between SQLite's versions.
  bool empty_pattern_keeps_type;
  OwnPrintf printf;
};

// Counts the work of one call and ends it, with SQLITE_INTERRUPT, once the load is out of time.
class Watch {
public:
  explicit Watch(sqlite3_context* ctx) : ctx_(ctx) {}

  // True when the call must end now; its error is then set.
  bool must_end(long work = 1) {
    since_look_ += work;
    if (since_look_ < kWorkPerLook) {
      return false;
    }
    since_look_ = 0;
    const auto* deadline = static_cast<const Deadline*>(sqlite3_user_data(ctx_));
    if (!deadline->past(deadline->context)) {
      return false;
    }
    sqlite3_result_error_code(ctx_, SQLITE_INTERRUPT);
    return true;
  }

private:
  sqlite3_context* ctx_;
  long since_look_ = 0;
};

sqlite3_int64 length_limit(sqlite3_context* ctx) {
  return sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
}

// SQLite's allocation for a function's result or workspace: "string or blob too big" past the
// length limit, "out of memory" when the allocation fails; null after either.
void* allocate(sqlite3_context* ctx, sqlite3_int64 bytes) {
  if (bytes > length_limit(ctx)) {
    sqlite3_result_error_toobig(ctx);
    return nullptr;
  }
  void* memory = sqlite3_malloc64(static_cast<sqlite3_uint64>(bytes));
  if (memory == nullptr) {
    sqlite3_result_error_nomem(ctx);
  }
  return memory;
}

// replace(X, Y, Z) as SQLite's: NULL if any is NULL, X when Y is empty (or begins with a NUL
// byte), "string or blob too big" once the result would pass the length limit.
void bounded_replace(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* text = sqlite3_value_text(argv[0]);
  if (text == nullptr) {
    return;
  }
  const sqlite3_int64 text_size = sqlite3_value_bytes(argv[0]);
  const auto* pattern = sqlite3_value_text(argv[1]);
  if (pattern == nullptr) {
    return;
  }
  if (pattern[0] == '\0') {
    if (static_cast<const Deadline*>(sqlite3_user_data(ctx))->empty_pattern_keeps_type) {
      sqlite3_result_value(ctx, argv[0]);
    } else {
      sqlite3_result_text64(ctx, reinterpret_cast<const char*>(text),
                            static_cast<sqlite3_uint64>(text_size), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    return;
  }
  const sqlite3_int64 pattern_size = sqlite3_value_bytes(argv[1]);
  const auto* replacement = sqlite3_value_text(argv[2]);
  if (replacement == nullptr) {
    return;
  }
  const sqlite3_int64 replacement_size = sqlite3_value_bytes(argv[2]);
  sqlite3_int64 out_size = text_size + 1; // the room SQLite's own reserves, terminator included
  auto* out = static_cast<unsigned char*>(allocate(ctx, out_size));
  if (out == nullptr) {
    return;
  }
  Watch watch(ctx);
  sqlite3_int64 i = 0, j = 0, expansions = 0;
  for (; i <= text_size - pattern_size; ++i) {
    const bool first_byte_matches = text[i] == pattern[0];
    if (watch.must_end(first_byte_matches ? pattern_size : 1)) {
      sqlite3_free(out);
      return;
    }
    if (!first_byte_matches ||
        std::memcmp(text + i, pattern, static_cast<std::size_t>(pattern_size)) != 0) {
      out[j++] = text[i];
      continue;
    }
    if (replacement_size > pattern_size) {
      out_size += replacement_size - pattern_size;
      if (out_size - 1 > length_limit(ctx)) {
        sqlite3_free(out);
        sqlite3_result_error_toobig(ctx);
        return;
      }
      // Grown on the 1st, 2nd, 4th, 8th... replacement only, by as much again, as SQLite's own.
      ++expansions;
      if ((expansions & (expansions - 1)) == 0) {
        auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(
            out, static_cast<sqlite3_uint64>(out_size + (out_size - text_size - 1))));
        if (grown == nullptr) {
          sqlite3_free(out);
          sqlite3_result_error_nomem(ctx);
          return;
        }
        out = grown;
      }
    }
    std::memcpy(out + j, replacement, static_cast<std::size_t>(replacement_size));
    j += replacement_size;
    i += pattern_size - 1;
  }
  std::memcpy(out + j, text + i, static_cast<std::size_t>(text_size - i));
  j += text_size - i;
  sqlite3_result_text64(ctx, reinterpret_cast<char*>(out), static_cast<sqlite3_uint64>(j),
                        sqlite3_free, SQLITE_UTF8);
}

struct ValueFree {
  void operator()(sqlite3_value* value) const noexcept { sqlite3_value_free(value); }
};
using ValuePtr = std::unique_ptr<sqlite3_value, ValueFree>;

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
  sqlite3_int64 position = 1;
  if (sqlite3_value_bytes(argv[1]) > 0) {
    const ValuePtr haystack_copy(mixed ? sqlite3_value_dup(argv[0]) : nullptr);
    const ValuePtr needle_copy(mixed ? sqlite3_value_dup(argv[1]) : nullptr);
    sqlite3_value* haystack_value = mixed ? haystack_copy.get() : argv[0];
    sqlite3_value* needle_value = mixed ? needle_copy.get() : argv[1];
    const void* haystack_bytes = nullptr;
    const void* needle_bytes = nullptr;
    if (haystack_value != nullptr && needle_value != nullptr) {
      haystack_bytes =
          blobs ? sqlite3_value_blob(haystack_value) : sqlite3_value_text(haystack_value);
      needle_bytes = blobs ? sqlite3_value_blob(needle_value) : sqlite3_value_text(needle_value);
    }
    sqlite3_int64 haystack_size =
        haystack_value != nullptr ? sqlite3_value_bytes(haystack_value) : 0;
    const sqlite3_int64 needle_size =
        needle_value != nullptr ? sqlite3_value_bytes(needle_value) : 0;
    // An empty blob has no bytes to point at; only a missing needle or text is memory gone.
    if (needle_bytes == nullptr || (haystack_size > 0 && haystack_bytes == nullptr)) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    const auto* haystack = static_cast<const unsigned char*>(haystack_bytes);
    const auto* needle = static_cast<const unsigned char*>(needle_bytes);
    Watch watch(ctx);
    while (needle_size <= haystack_size &&
           (haystack[0] != needle[0] ||
            std::memcmp(haystack, needle, static_cast<std::size_t>(needle_size)) != 0)) {
      if (watch.must_end(haystack[0] == needle[0] ? needle_size : 1)) {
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

// One character of a trim set as SQLite splits it: a lead byte of 0xc0 or more takes every
// continuation byte after it, whether or not that makes valid UTF-8.
const unsigned char* next_character(const unsigned char* at) {
  if (*at++ >= 0xc0) {
    while ((*at & 0xc0) == 0x80) {
      ++at;
    }
  }
  return at;
}

enum TrimSide { kLeft = 1, kRight = 2 };

// trim(X, Y), ltrim(X, Y) and rtrim(X, Y) as SQLite's: the characters of Y (up to a NUL byte)
// taken off X's ends byte-wise; NULL if either is NULL; always text.
void trim_with_set(sqlite3_context* ctx, sqlite3_value** argv, int sides) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    return;
  }
  const auto* in = sqlite3_value_text(argv[0]);
  if (in == nullptr) {
    return;
  }
  auto in_size = static_cast<unsigned>(sqlite3_value_bytes(argv[0]));
  const auto* set = sqlite3_value_text(argv[1]);
  if (set == nullptr) {
    return;
  }
  sqlite3_int64 count = 0;
  for (const unsigned char* at = set; *at != 0; at = next_character(at)) {
    ++count;
  }
  Watch watch(ctx);
  if (count > 0) {
    // The same workspace as SQLite's own, so that a set too large for it fails alike.
    void* workspace = allocate(
        ctx, count * static_cast<sqlite3_int64>(sizeof(unsigned char*) + sizeof(unsigned)));
    if (workspace == nullptr) {
      return;
    }
    auto* starts = static_cast<const unsigned char**>(workspace);
    auto* lengths = reinterpret_cast<unsigned*>(starts + count);
    sqlite3_int64 n = 0;
    for (const unsigned char* at = set; *at != 0; ++n) {
      starts[n] = at;
      at = next_character(at);
      lengths[n] = static_cast<unsigned>(at - starts[n]);
    }
    const auto trim_one = [&](bool left) {
      while (in_size > 0) {
        sqlite3_int64 i = 0;
        unsigned length = 0;
        for (; i < count; ++i) {
          length = lengths[i];
          if (length <= in_size &&
              std::memcmp(left ? in : in + in_size - length, starts[i], length) == 0) {
            break;
          }
        }
        if (watch.must_end(i + 1)) {
          return false;
        }
        if (i >= count) {
          break;
        }
        if (left) {
          in += length;
        }
        in_size -= length;
      }
      return true;
    };
    const bool done =
        ((sides & kLeft) == 0 || trim_one(true)) && ((sides & kRight) == 0 || trim_one(false));
    sqlite3_free(workspace);
    if (!done) {
      return;
    }
  }
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), in_size, SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

void bounded_trim(sqlite3_context* ctx, int, sqlite3_value** argv) {
  trim_with_set(ctx, argv, kLeft | kRight);
}
void bounded_ltrim(sqlite3_context* ctx, int, sqlite3_value** argv) {
  trim_with_set(ctx, argv, kLeft);
}
void bounded_rtrim(sqlite3_context* ctx, int, sqlite3_value** argv) {
  trim_with_set(ctx, argv, kRight);
}

// Whether printf() with `argv` has a %c whose precision repeats its character to `limit` bytes
// or more, before anything ends the format: its result is then past the limit, as SQLite's
// own finds only after it has appended every repetition, one at a time. The format is parsed
// as SQLite parses it; wherever this parse is not sure what SQLite does, false.
bool repeats_past_limit(int argc, sqlite3_value** argv, sqlite3_int64 limit) {
  const unsigned char* at = argc > 0 ? sqlite3_value_text(argv[0]) : nullptr;
  if (at == nullptr) {
    return false;
  }
  int used = 1; // the arguments the conversions so far took, the format first
  const auto next = [&] { return used < argc ? argv[used++] : nullptr; };
  for (; *at != 0; ++at) {
    if (*at != '%') {
      continue;
    }
    unsigned char c = *++at;
    sqlite3_int64 precision = -1;
    for (bool done = c == 0; !done && c != 0; done = done || (c = *++at) == 0) {
      switch (c) {
      case '-':
      case '+':
      case ' ':
      case '#':
      case '!':
      case '0':
      case ',':
        break; // flags
      case 'l':
        c = *++at;
        if (c == 'l') {
          c = *++at;
        }
        done = true;
        break;
      case '*': // the width, from an argument
        next();
        if ((c = at[1]) != '.' && c != 'l') {
          c = *++at;
          done = true;
        }
        break;
      case '.':
        c = *++at;
        if (c == '*') {
          sqlite3_value* given = next();
          const int p = given != nullptr ? static_cast<int>(sqlite3_value_int64(given)) : 0;
          precision = p >= 0 ? p : p >= -2147483647 ? -static_cast<sqlite3_int64>(p) : -1;
          c = *++at;
        } else {
          unsigned digits = 0;
          for (; c >= '0' && c <= '9'; c = *++at) {
            digits = digits * 10 + (c - '0');
          }
          precision = digits & 0x7fffffff;
        }
        if (c == 'l') {
          --at;
        } else {
          done = true;
        }
        break;
      default:
        if (c >= '1' && c <= '9') { // the width
          while ((c = *++at) >= '0' && c <= '9') {
          }
          if (c != '.' && c != 'l') {
            done = true;
          } else {
            --at;
          }
          break;
        }
        done = true;
      }
    }
    if (c == 'c') {
      sqlite3_value* given = next();
      const unsigned char* text = given != nullptr ? sqlite3_value_text(given) : nullptr;
      // One character: its lead byte and up to three continuation bytes.
      sqlite3_int64 length = 1;
      if (text != nullptr && (text[0] & 0xc0) == 0xc0) {
        while (length < 4 && (text[length] & 0xc0) == 0x80) {
          ++length;
        }
      }
      if (precision > 1 && precision * length >= limit) {
        return true;
      }
    } else if (c == '%') {
    } else if (c != 0 && std::strchr("diouxXfeEgGszqQ", c) != nullptr) {
      next();
    } else {
      return false; // the end of the format, or a conversion this parse is not sure of
    }
  }
  return false;
}

// SQLite 3.40 repeats a %c's character for its whole precision, one at a time, past the length
// limit; 3.46 stops at the limit itself. printf() and format() are replaced up to 3.40, whose
// answers the replacement is proven against; later versions keep their own.
constexpr int kPrintfReplacedBefore = 3041000;

// printf() and format() as SQLite's, but NULL at once where a %c alone repeats its character
// to the limit: SQLite's own gives NULL for a result that reaches it, after seconds of work.
void bounded_printf(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const sqlite3_int64 limit = length_limit(ctx);
  if (repeats_past_limit(argc, argv, limit)) {
    sqlite3_result_null(ctx);
    return;
  }
  static_cast<Deadline*>(sqlite3_user_data(ctx))
      ->printf.call(ctx, argc, argv, static_cast<int>(limit));
}

// Built-ins whose one call over values within the limits runs for minutes or takes gigabytes:
// merging two large JSON objects compares every key with every key, pretty-printing repeats
// its indent on every line, and unhex() with a set searches the set for each character.
struct Refused {
  const char* name;
  int arguments;
  int since_version; // the SQLite version that brought it
  const char* message;
};
constexpr std::array<Refused, 5> kRefused = {{
    {"json_patch", 2, 3038000,
     "Varnel does not compute json_patch(): one call over long values can run for minutes"},
    {"jsonb_patch", 2, 3045000,
     "Varnel does not compute jsonb_patch(): one call over long values can run for minutes"},
    {"json_pretty", 1, 3046000,
     "Varnel does not compute json_pretty(): one call can take gigabytes of memory"},
    {"json_pretty", 2, 3046000,
     "Varnel does not compute json_pretty(): one call can take gigabytes of memory"},
    {"unhex", 2, 3041000,
     "Varnel does not compute unhex() with two arguments: one call over long values can run "
     "for minutes"},
}};

void refuse_call(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_error(ctx, static_cast<const char*>(sqlite3_user_data(ctx)), -1);
}

// What SQLite's own replace() gives for an empty pattern: 1 as an integer or as text.
bool empty_pattern_keeps_type(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT typeof(replace(1, '', 'x'))", -1, &raw, nullptr) !=
      SQLITE_OK) {
    return true;
  }
  const bool keeps =
      sqlite3_step(raw) == SQLITE_ROW &&
      std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), "integer") == 0;
  sqlite3_finalize(raw);
  return keeps;
}

} // namespace

bool install_bounded_functions(sqlite3* db, PastDeadline past_deadline, void* context) {
  auto* deadline = new Deadline{past_deadline, context, empty_pattern_keeps_type(db), {}};
  void (*const release)(void*) = [](void* data) { delete static_cast<Deadline*>(data); };
  // Innocuous and deterministic like the built-ins, so that schemas may still use them.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  using Function = void (*)(sqlite3_context*, int, sqlite3_value**);
  const struct {
    const char* name;
    int arguments;
    Function function;
  } bounded[] = {
      {"replace", 3, &bounded_replace}, {"instr", 2, &bounded_instr}, {"trim", 2, &bounded_trim},
      {"ltrim", 2, &bounded_ltrim},     {"rtrim", 2, &bounded_rtrim},
  };
  bool installed = true;
  // The first registration owns `deadline` and frees it with the connection.
  bool first = true;
  for (const auto& f : bounded) {
    installed = installed && sqlite3_create_function_v2(db, f.name, f.arguments, kFlags, deadline,
                                                        f.function, nullptr, nullptr,
                                                        first ? release : nullptr) == SQLITE_OK;
    first = false;
  }
  if (sqlite3_libversion_number() < kPrintfReplacedBefore) {
    installed =
        installed && sqlite3_create_function_v2(db, "printf", -1, kFlags, deadline, &bounded_printf,
                                                nullptr, nullptr, nullptr) == SQLITE_OK;
    // format() is printf() under another name, since SQLite 3.38.
    if (sqlite3_libversion_number() >= 3038000) {
      installed = installed &&
                  sqlite3_create_function_v2(db, "format", -1, kFlags, deadline, &bounded_printf,
                                             nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  for (const Refused& f : kRefused) {
    if (sqlite3_libversion_number() >= f.since_version) {
      installed = installed && sqlite3_create_function_v2(
                                   db, f.name, f.arguments, kFlags, const_cast<char*>(f.message),
                                   &refuse_call, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  return installed;
}

} // namespace varnel::detail
