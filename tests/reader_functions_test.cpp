// The SQL functions a file's generated columns may make the reader compute: the reader's own
// answer exactly as SQLite's own, and every built-in at its worst within the reader's limits
// ending near the deadline, or refused by name.
#include "base/read_limits.hpp"
#include "inventory_fixture.hpp"
#include "sql/bounded_functions.hpp"
#include "sql/sqlite_connection.hpp"
#include "storage/watchdog.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnel::detail {
namespace {

using MemoryDatabase = std::unique_ptr<sqlite3, ConnectionCloser>;

MemoryDatabase open_memory(int length_limit) {
  sqlite3* raw = nullptr;
  sqlite3_open(":memory:", &raw);
  MemoryDatabase db(raw);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, length_limit);
  return db;
}

struct Null {};
using Value = std::variant<Null, sqlite3_int64, double, std::string /* text */,
                           std::vector<unsigned char> /* blob */>;

void bind(sqlite3_stmt* stmt, int index, const Value& value) {
  if (const auto* i = std::get_if<sqlite3_int64>(&value)) {
    sqlite3_bind_int64(stmt, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    sqlite3_bind_double(stmt, index, *d);
  } else if (const auto* t = std::get_if<std::string>(&value)) {
    sqlite3_bind_text64(stmt, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<std::vector<unsigned char>>(&value)) {
    // An empty vector has no data to point at, which would bind NULL.
    if (b->empty()) {
      sqlite3_bind_zeroblob(stmt, index, 0);
    } else {
      sqlite3_bind_blob64(stmt, index, b->data(), b->size(), SQLITE_TRANSIENT);
    }
  }
}

// What one call answers: its error, or the type and exact bytes of its result.
std::string answer(sqlite3* db, const std::string& function, const std::vector<Value>& args) {
  std::string sql = "SELECT " + function + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    sql += (i ? ", ?" : "?") + std::to_string(i + 1);
  }
  sql += ")";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return std::string("prepare failed: ") + sqlite3_errmsg(db);
  }
  const StatementPtr stmt(raw);
  for (std::size_t i = 0; i < args.size(); ++i) {
    bind(raw, static_cast<int>(i + 1), args[i]);
  }
  const int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) {
    return "error " + std::to_string(sqlite3_extended_errcode(db)) + " " + sqlite3_errmsg(db);
  }
  const int type = sqlite3_column_type(raw, 0);
  if (type == SQLITE_INTEGER) {
    return "integer " + std::to_string(sqlite3_column_int64(raw, 0));
  }
  if (type == SQLITE_NULL) {
    return "null";
  }
  const auto* bytes = static_cast<const char*>(type == SQLITE_BLOB ? sqlite3_column_blob(raw, 0)
                                                                   : sqlite3_column_text(raw, 0));
  const int size = sqlite3_column_bytes(raw, 0);
  return std::to_string(type) + " " + std::string(bytes ? bytes : "", bytes ? size : 0);
}

// An answer short enough for a failure message.
std::string shortened(const std::string& answer) {
  return answer.size() <= 80 ? answer
                             : answer.substr(0, 80) + "… (" + std::to_string(answer.size()) + ")";
}

struct Pair {
  MemoryDatabase builtin;
  MemoryDatabase bounded;
};

Pair connections(int length_limit) {
  Pair pair{open_memory(length_limit), open_memory(length_limit)};
  EXPECT_TRUE(install_bounded_functions(
      pair.bounded.get(), [](void*) { return false; }, nullptr));
  return pair;
}

// Pieces random values are made of: ASCII, two- and three-byte characters, NUL, and bytes that
// are no UTF-8 (continuation bytes alone, a cut sequence, a lead byte with many continuations).
const std::string kPieces[] = {"a",
                               "b",
                               " ",
                               "ab",
                               "ä",
                               "€",
                               "\xe2",
                               "\x80",
                               "\xc3",
                               "\xff",
                               "x",
                               std::string(1, '\0'),
                               "\xc2\x80\x80\x80",
                               "aaa",
                               "€a",
                               "ba"};

std::string random_text(std::mt19937& random, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(0, max_pieces);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::string text;
  for (std::size_t n = count(random); n > 0; --n) {
    text += kPieces[piece(random)];
  }
  return text;
}

Value random_value(std::mt19937& random, std::size_t max_pieces) {
  switch (std::uniform_int_distribution<int>(0, 12)(random)) {
  case 0:
    return Null{};
  case 1:
    return sqlite3_int64{std::uniform_int_distribution<int>(-20, 200)(random)};
  case 2:
    return std::uniform_int_distribution<int>(-50, 50)(random) / 4.0;
  case 3:
  case 4: {
    const std::string text = random_text(random, max_pieces);
    return std::vector<unsigned char>(text.begin(), text.end());
  }
  default:
    return random_text(random, max_pieces);
  }
}

const std::pair<const char*, int> kOwnFunctions[] = {
    {"replace", 3}, {"instr", 2}, {"trim", 2}, {"ltrim", 2}, {"rtrim", 2},
};

TEST(OwnFunctions, AnswerAsSQLitesOwnOnRandomValues) {
  // A length limit of 64 bytes puts results and workspaces at and past the limit often.
  for (const int limit : {64, 1 << 20}) {
    const Pair db = connections(limit);
    std::mt19937 random(20261216 + limit);
    for (const auto& [function, arity] : kOwnFunctions) {
      int differences = 0;
      for (int n = 0; n < 20'000 && differences < 5; ++n) {
        std::vector<Value> args;
        for (int i = 0; i < arity; ++i) {
          args.push_back(random_value(random, i == 0 ? 24 : 6));
        }
        const std::string theirs = answer(db.builtin.get(), function, args);
        const std::string ours = answer(db.bounded.get(), function, args);
        if (ours != theirs) {
          ++differences;
          ADD_FAILURE() << function << " call " << n << ": SQLite's " << shortened(theirs)
                        << ", ours " << shortened(ours);
        }
      }
    }
  }
}

// Formats of SQLite's flags, widths, precisions (given, or taken from arguments) and
// conversions, with arguments of every type and precisions about the length limit: printf() and
// format() answer as SQLite's own, a %c repeated up to the limit and past it included.
TEST(OwnFunctions, PrintfAnswersAsSQLitesOwnOnRandomFormats) {
  constexpr int kLimit = 64;
  const Pair db = connections(kLimit);
  std::mt19937 random(20261218);
  const auto pick = [&](const auto& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, std::size(from) - 1)(random)];
  };
  const std::string flags[] = {"-", "+", " ", "#", "!", "0", ",", "l"};
  const std::string widths[] = {"", "", "1", "9", "63", "64", "*", "*"};
  const std::string precisions[] = {"",    "",    ".",   ".0",  ".16",        ".21",
                                    ".22", ".32", ".63", ".64", ".65",        ".*",
                                    ".*",  ".*",  ".*",  ".*",  ".4294967297"};
  const std::string lengths[] = {"", "", "", "", "l", "ll"};
  const std::string conversions[] = {"c", "c", "c", "c", "c", "c", "c", "c", "c", "c", "d", "i",
                                     "s", "z", "q", "Q", "w", "x", "X", "o", "u", "f", "e", "E",
                                     "g", "G", "n", "p", "r", "T", "S", "y", "%", "-", ".", ""};
  const std::string texts[] = {"a", "é", "€a", "%", "%%", "*", ".", "9"};
  const Value arguments[] = {sqlite3_int64{16},
                             sqlite3_int64{21},
                             sqlite3_int64{22},
                             sqlite3_int64{32},
                             sqlite3_int64{63},
                             sqlite3_int64{64},
                             sqlite3_int64{65},
                             sqlite3_int64{-64},
                             sqlite3_int64{-65},
                             (sqlite3_int64{1} << 32) + 64,
                             sqlite3_int64{2147483648},
                             64.5,
                             std::string("64"),
                             std::string("x"),
                             std::string("é"),
                             std::string("€"),
                             std::string("\xf0\x9d\x84\x9e"),
                             std::string("\xc3"),
                             std::string(),
                             Null{}};
  std::uniform_int_distribution<int> count(0, 5);
  int differences = 0;
  int past_limit = 0;
  for (int n = 0; n < 20'000 && differences < 5; ++n) {
    std::string format;
    for (int i = count(random) + 1; i > 0; --i) {
      if (random() % 4 == 0) {
        format += pick(texts);
        continue;
      }
      format += "%";
      for (int f = count(random) / 2; f > 0; --f) {
        format += pick(flags);
      }
      format += pick(widths) + pick(precisions) + pick(lengths) + pick(conversions);
    }
    std::vector<Value> args = {format};
    for (int i = count(random) + 1; i > 0; --i) {
      args.push_back(random() % 4 ? pick(arguments) : random_value(random, 3));
    }
    for (const char* function : {"printf", "format"}) {
      const std::string theirs = answer(db.builtin.get(), function, args);
      const std::string ours = answer(db.bounded.get(), function, args);
      // SQLite's answers for a result past the limit, in 3.40 and in 3.46.
      past_limit += theirs == "null" || theirs.starts_with("error 18 ");
      if (ours != theirs) {
        ++differences;
        ADD_FAILURE() << function << "('" << format << "', " << args.size() - 1 << " more) call "
                      << n << ": SQLite's " << shortened(theirs) << ", ours " << shortened(ours);
      }
    }
  }
  // The cases reach what they are for.
  EXPECT_GT(past_limit, 30);
}

TEST(OwnFunctions, AnswerAsSQLitesOwnAtTheLengthLimit) {
  constexpr int kLimit = 1 << 20;
  const Pair db = connections(kLimit);
  const std::string at_limit(kLimit, 'a');
  const std::string below_limit(kLimit - 1, 'a');
  const std::string half(kLimit / 2, 'a');
  // A set as large as SQLite's workspace for it allows, and one character more.
  const std::string largest_set(kLimit / (sizeof(void*) + sizeof(unsigned)), 'b');
  const std::vector<std::pair<const char*, std::vector<Value>>> calls = {
      {"replace", {at_limit, "b", "c"}},
      {"replace", {below_limit, "b", "c"}},
      {"replace", {below_limit, "a", ""}},
      {"replace", {at_limit, "", "c"}},
      {"replace", {half, "a", "bb"}},
      {"replace", {half.substr(1), "a", "bb"}},
      {"replace", {std::string(kLimit / 2 - 1, 'a'), "a", "bb"}},
      {"replace", {"aa", "a", below_limit.substr(1)}},
      {"replace", {"a", "a", below_limit}},
      {"replace", {std::vector<unsigned char>(), "a", "b"}},
      {"replace", {std::vector<unsigned char>{'a', 0, 'a'}, std::string(1, '\0'), "b"}},
      {"instr", {std::vector<unsigned char>(), std::vector<unsigned char>{':'}}},
      {"instr", {std::vector<unsigned char>(), ""}},
      {"instr", {std::vector<unsigned char>(), std::vector<unsigned char>()}},
      {"instr", {"", std::vector<unsigned char>{':'}}},
      {"instr", {below_limit + "b", "ab"}},
      {"instr", {at_limit, std::vector<unsigned char>{'b'}}},
      {"ltrim", {below_limit, largest_set + "a"}},
      {"ltrim", {below_limit, largest_set + "ab"}},
      {"rtrim", {"xa", largest_set}},
      {"trim", {at_limit, "a"}},
      {"trim", {"\xc2\x80\x80 ab", std::string("\xc2\x80\x80") + std::string(300, '\x80')}},
  };
  for (const auto& [function, args] : calls) {
    const std::string theirs = answer(db.builtin.get(), function, args);
    const std::string ours = answer(db.bounded.get(), function, args);
    EXPECT_TRUE(ours == theirs) << function << " of " << args.size() << " values: SQLite's "
                                << shortened(theirs) << ", ours " << shortened(ours);
  }
}

// The worst call of a built-in within the reader's limits: the longest values, the largest
// sets and patterns, the most arguments. `repeated` is appended, comma-separated, as often as
// SQLite lets a call take arguments.
struct WorstCall {
  const char* function;
  int arity;
  const char* call;
  const char* repeated = nullptr;
};

// :t a longest text; :s a largest trim set; :p a half-long pattern that matches nowhere; :l and
// :g the slowest LIKE and GLOB patterns the pattern limit allows; :j a longest JSON object of
// many keys, :k a key in it; :b a longest blob; :h a longest hex text; :f a longest date format;
// :q a longest printf format; :n the largest integer.
const WorstCall kWorstCalls[] = {
    {"->", 2, "(:j -> :k)"},
    {"->>", 2, "(:j ->> :k)"},
    {"abs", 1, "abs(:n)"},
    {"acos", 1, "acos(:t)"},
    {"acosh", 1, "acosh(:t)"},
    {"asin", 1, "asin(:t)"},
    {"asinh", 1, "asinh(:t)"},
    {"atan", 1, "atan(:t)"},
    {"atan2", 2, "atan2(:t, :t)"},
    {"atanh", 1, "atanh(:t)"},
    {"ceil", 1, "ceil(:t)"},
    {"ceiling", 1, "ceiling(:t)"},
    {"char", -1, "char(:n", ":n"},
    {"coalesce", -1, "coalesce(NULL", "NULL"},
    {"concat", -1, "concat(:t", ":t"},
    {"concat_ws", -1, "concat_ws(:t", ":t"},
    {"cos", 1, "cos(:t)"},
    {"cosh", 1, "cosh(:t)"},
    {"date", -1, "date(:t", ":t"},
    {"datetime", -1, "datetime(:t", ":t"},
    {"degrees", 1, "degrees(:t)"},
    {"exp", 1, "exp(:t)"},
    {"floor", 1, "floor(:t)"},
    {"format", -1, "format(:q", ":t"},
    {"format", -1, "format('%.*c', :n, 'x')"},
    {"fts5_source_id", 0, "fts5_source_id()"},
    {"glob", 2, "glob(:g, :t)"},
    {"hex", 1, "hex(:b)"},
    {"ifnull", 2, "ifnull(NULL, :t)"},
    {"iif", 3, "iif(:t, :t, :t)"},
    {"instr", 2, "instr(:t, :p)"},
    {"json", 1, "json(:j)"},
    {"json_array", -1, "json_array(:t", ":t"},
    {"json_array_length", 1, "json_array_length(:j)"},
    {"json_array_length", 2, "json_array_length(:j, :k)"},
    {"json_error_position", 1, "json_error_position(:j)"},
    {"json_extract", -1, "json_extract(:j", ":k"},
    {"json_insert", -1, "json_insert(:j", ":k, :t"},
    {"json_object", -1, "json_object(:k, :j", ":k, :j"},
    {"json_patch", 2, "json_patch(:j, :j)"},
    {"json_pretty", 1, "json_pretty(:j)"},
    {"json_pretty", 2, "json_pretty(:j, :t)"},
    {"json_quote", 1, "json_quote(:t)"},
    {"json_remove", -1, "json_remove(:j", ":k"},
    {"json_replace", -1, "json_replace(:j", ":k, :j"},
    {"json_set", -1, "json_set(:j", ":k, :j"},
    {"json_type", 1, "json_type(:j)"},
    {"json_type", 2, "json_type(:j, :k)"},
    {"json_valid", 1, "json_valid(:j)"},
    {"json_valid", 2, "json_valid(:j, 15)"},
    {"jsonb", 1, "jsonb(:j)"},
    {"jsonb_array", -1, "jsonb_array(:t", ":t"},
    {"jsonb_extract", -1, "jsonb_extract(:j", ":k"},
    {"jsonb_insert", -1, "jsonb_insert(:j", ":k, :t"},
    {"jsonb_object", -1, "jsonb_object(:k, :j", ":k, :j"},
    {"jsonb_patch", 2, "jsonb_patch(:j, :j)"},
    {"jsonb_remove", -1, "jsonb_remove(:j", ":k"},
    {"jsonb_replace", -1, "jsonb_replace(:j", ":k, :j"},
    {"jsonb_set", -1, "jsonb_set(:j", ":k, :j"},
    {"julianday", -1, "julianday(:t", ":t"},
    {"length", 1, "length(:t)"},
    {"like", 2, "like(:l, :t)"},
    {"like", 3, "like(:l, :t, '!')"},
    {"likelihood", 2, "likelihood(:t, 0.5)"},
    {"likely", 1, "likely(:t)"},
    {"ln", 1, "ln(:t)"},
    {"log", 1, "log(:t)"},
    {"log", 2, "log(:t, :t)"},
    {"log10", 1, "log10(:t)"},
    {"log2", 1, "log2(:t)"},
    {"lower", 1, "lower(:t)"},
    {"ltrim", 1, "ltrim(:t)"},
    {"ltrim", 2, "ltrim(:t, :s)"},
    {"max", -1, "max(:t", ":t"},
    {"min", -1, "min(:t", ":t"},
    {"mod", 2, "mod(:t, :t)"},
    {"nullif", 2, "nullif(:t, :t)"},
    {"octet_length", 1, "octet_length(:t)"},
    {"pi", 0, "pi()"},
    {"pow", 2, "pow(:t, :t)"},
    {"power", 2, "power(:t, :t)"},
    {"printf", -1, "printf(:q", ":t"},
    {"printf", -1, "printf('%.*c%.*c', :n, 'x', :n, 'x')"},
    {"quote", 1, "quote(:b)"},
    {"radians", 1, "radians(:t)"},
    {"replace", 3, "replace(:t, :p, :t)"},
    {"round", 1, "round(:t)"},
    {"round", 2, "round(:t, :n)"},
    {"rtrim", 1, "rtrim(:t)"},
    {"rtrim", 2, "rtrim(:t, :s)"},
    {"sign", 1, "sign(:t)"},
    {"sin", 1, "sin(:t)"},
    {"sinh", 1, "sinh(:t)"},
    {"soundex", 1, "soundex(:t)"},
    {"sqlite_log", 2, "sqlite_log(:n, :t)"},
    {"sqrt", 1, "sqrt(:t)"},
    {"strftime", -1, "strftime(:f", ":t"},
    {"substr", 2, "substr(:t, :n)"},
    {"substr", 3, "substr(:t, 2, :n)"},
    {"substring", 2, "substring(:t, :n)"},
    {"substring", 3, "substring(:t, 2, :n)"},
    {"subtype", 1, "subtype(:t)"},
    {"tan", 1, "tan(:t)"},
    {"tanh", 1, "tanh(:t)"},
    {"time", -1, "time(:t", ":t"},
    {"timediff", 2, "timediff(:t, :t)"},
    {"trim", 1, "trim(:t)"},
    {"trim", 2, "trim(:t, :s)"},
    {"trunc", 1, "trunc(:t)"},
    {"typeof", 1, "typeof(:t)"},
    {"unhex", 1, "unhex(:h)"},
    {"unhex", 2, "unhex(:t, :s)"},
    {"unicode", 1, "unicode(:t)"},
    {"unixepoch", -1, "unixepoch(:t", ":t"},
    {"unlikely", 1, "unlikely(:t)"},
    {"upper", 1, "upper(:t)"},
    {"zeroblob", 1, "zeroblob(:n)"},
};

// The built-ins a file may use in a generated column: deterministic scalar functions that
// are innocuous (the reader trusts no schema) and not direct-only, as "name/arity".
std::set<std::string> functions_a_file_may_call() {
  const MemoryDatabase db = open_memory(1 << 20);
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(),
                               "SELECT DISTINCT name, narg FROM pragma_function_list "
                               "WHERE type = 's' AND (flags & 0x200800) = 0x200800 "
                               "AND (flags & 0x80000) = 0",
                               -1, &raw, nullptr),
            SQLITE_OK);
  const StatementPtr stmt(raw);
  std::set<std::string> names;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    names.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0))) + "/" +
                 std::to_string(sqlite3_column_int(raw, 1)));
  }
  EXPECT_GT(names.size(), 50u);
  return names;
}

TEST(BuiltinFunctions, EveryOneAFileMayCallHasItsWorstCall) {
  std::set<std::string> listed;
  for (const WorstCall& call : kWorstCalls) {
    listed.insert(std::string(call.function) + "/" + std::to_string(call.arity));
  }
  for (const std::string& function : functions_a_file_may_call()) {
    EXPECT_TRUE(listed.count(function))
        << function << " is new in SQLite " << sqlite3_libversion()
        << ": add its worst call to the table and see that it ends near the deadline";
  }
}

std::string repeated_to(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() + unit.size() <= bytes) {
    text += unit;
  }
  return text;
}

std::string json_object_of_many_keys(std::size_t bytes) {
  std::string json = "{";
  for (int key = 0; json.size() + 16 < bytes; ++key) {
    char member[32];
    std::snprintf(member, sizeof member, "%s\"k%07d\":1", key ? "," : "", key);
    json += member;
  }
  return json + "}";
}

// The processor time this thread has used.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(BuiltinFunctions, EachEndsNearTheDeadlineAtItsWorstOrIsRefusedByName) {
  fixture::TempDir dir;
  const std::string db = dir.file("inventory.sqlite");
  fixture::exec_sql(db, fixture::create_device_table("t"));
  ReadLimits limits;
  // The cost a call may have before it must be bounded, and what ending near it allows.
  limits.load_deadline = std::chrono::seconds(2);
  const auto allowed = limits.load_deadline + std::chrono::seconds(2);
  // A watch of the test's own, with time to spare: the connections' watches then stay unarmed,
  // so that a call a busy machine stretches past their grace is measured, not the process ended.
  const Watchdog spare(db, std::chrono::steady_clock::now() + std::chrono::minutes(10),
                       std::chrono::minutes(10), limits.load_deadline);
  const std::size_t longest = static_cast<std::size_t>(limits.max_value_bytes) - 1;
  const std::string text(longest, 'a');
  const std::map<std::string, Value> parameters = {
      {":t", text},
      {":s", std::string(limits.max_value_bytes / 12 - 2, 'b') + "a"},
      {":p", std::string(longest / 2, 'a') + "b"},
      {":l", "%" + std::string(limits.max_like_pattern_bytes - 2, 'a') + "b"},
      {":g", "*[" + std::string(limits.max_like_pattern_bytes - 3, 'b') + "]"},
      {":j", json_object_of_many_keys(longest)},
      {":k", "$.k0040000"},
      {":b", std::vector<unsigned char>(longest, 0xab)},
      {":h", std::string(longest - 1, 'f')},
      {":f", repeated_to("%J", longest)},
      {":q", repeated_to("%s", longest)},
      {":n", sqlite3_int64{2147483647}},
  };
  const std::set<std::string> available = functions_a_file_may_call();
  for (const WorstCall& worst : kWorstCalls) {
    const std::string name = std::string(worst.function) + "/" + std::to_string(worst.arity);
    if (!available.count(name)) {
      continue; // not in this SQLite, or not for files
    }
    Connection reader(db, limits, limits.load_deadline,
                      std::chrono::steady_clock::now() + limits.load_deadline, Extent::all);
    const int most_arguments = sqlite3_limit(reader.handle(), SQLITE_LIMIT_FUNCTION_ARG, -1);
    std::string sql = std::string("SELECT ") + worst.call;
    if (worst.repeated != nullptr) {
      const auto arguments_in = [](std::string_view part) {
        return 1 + static_cast<int>(std::count(part.begin(), part.end(), ','));
      };
      const int per_repeat = arguments_in(worst.repeated);
      for (int args = arguments_in(worst.call) + per_repeat; args <= most_arguments;
           args += per_repeat) {
        sql += std::string(", ") + worst.repeated;
      }
      sql += ")";
    }
    sqlite3_stmt* raw = nullptr;
    const auto start = thread_cpu_time();
    ASSERT_EQ(sqlite3_prepare_v2(reader.handle(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK)
        << name << ": " << sqlite3_errmsg(reader.handle());
    const StatementPtr stmt(raw);
    for (int i = 1; i <= sqlite3_bind_parameter_count(raw); ++i) {
      bind(raw, i, parameters.at(sqlite3_bind_parameter_name(raw, i)));
    }
    const int rc = sqlite3_step(raw);
    // Time this thread computed: a call that runs on past the deadline computes all along,
    // while a busy machine only stretches the wall clock.
    const auto took = thread_cpu_time() - start;
    EXPECT_LT(took, allowed) << name << " ran on past the deadline";
    const std::string message = sqlite3_errmsg(reader.handle());
    if (message.find("Varnel does not compute") != std::string::npos) {
      EXPECT_NE(message.find(std::string(worst.function) + "()"), std::string::npos) << message;
    } else if (rc != SQLITE_ROW) {
      // What SQLite's limits or the deadline end a call with, never another failure.
      const int primary = sqlite3_errcode(reader.handle());
      EXPECT_TRUE(primary == SQLITE_TOOBIG || primary == SQLITE_INTERRUPT ||
                  primary == SQLITE_ERROR)
          << name << ": " << message;
    }
  }
}

} // namespace
} // namespace varnel::detail
