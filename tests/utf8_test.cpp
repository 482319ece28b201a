#include "base/utf8.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <string>

namespace varnel::detail {
namespace {

struct Utf8Case {
  std::string bytes;
  std::size_t first_invalid;
};

TEST(Utf8, FindsTheFirstInvalidByte) {
  constexpr auto ok = std::string::npos;
  const Utf8Case cases[] = {
      {"", ok},
      {"plain ASCII that runs past eight bytes", ok},
      {std::string("NUL\0inside", 10), ok},
      {"Gerät ÄÖÜß € 𝄞", ok},
      {"\xF4\x8F\xBF\xBF", ok}, // U+10FFFF
      {"\xEF\xBF\xBF", ok},     // U+FFFF
      {"abcdefgh\x80", 8},      // stray continuation after the fast path
      {"ab\xC0\x80", 2},        // overlong NUL
      {"ab\xC1\xBF", 2},        // overlong
      {"\xE0\x80\x80", 0},      // overlong three-byte
      {"\xF0\x80\x80\x80", 0},  // overlong four-byte
      {"x\xED\xA0\x80", 1},     // UTF-16 surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},  // no such lead byte
      {"\xFF", 0},
      {"ok\xC3", 2}, // cut short at the end
      {"ok\xE2\x82", 2},
      {"ok\xE2\x28\xA1", 2}, // bad continuation
      {"12345678\xC3\xA4"
       "12345678\xF0\x9F\x98",
       18},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(find_invalid_utf8(c.bytes), c.first_invalid) << c.bytes;
    if (c.bytes.find('\0') == std::string::npos) {
      // GLib agrees wherever it can judge (it refuses NUL bytes, which UTF-8 allows).
      EXPECT_EQ(g_utf8_validate(c.bytes.data(), static_cast<gssize>(c.bytes.size()), nullptr),
                c.first_invalid == ok)
          << c.bytes;
    }
  }
}

} // namespace
} // namespace varnel::detail
