/*
 * Escapes text for one-line messages and puts sizes and durations into words. shown() walks the
 * text one UTF-8 sequence at a time, lets valid_sequence_length() judge what starts there, and
 * copies or escapes it; shown_path() is the same walk without a cut. The number functions choose
 * the unit from the value.
 */
#include "base/diagnostic_text.hpp"

#include "base/utf8.hpp"

#include <cstdio>

namespace varnel::detail {
namespace {

void append_escaped(std::string& out, unsigned char byte) {
  // Backslash, x, two hex digits and the closing NUL fill exactly five bytes.
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  out += escaped;
}

// Length of the valid UTF-8 sequence at the start of `rest`, or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest[0]);
  // Only the lead byte sets this length. A stray 0x80 counts as 2 here and is left to
  // find_invalid_utf8() to reject.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (rest.size() < length) {
    return 0;
  }
  return find_invalid_utf8(rest.substr(0, length)) == std::string_view::npos ? length : 0;
}

} // namespace

std::string shown(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // The limit counts output bytes, escapes included, and is checked before each step, so the
    // result can pass it by one last piece and the ellipsis.
    if (out.size() >= max_bytes) {
      out += "…";
      break;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = valid_sequence_length(text.substr(at));
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    // An invalid sequence costs one byte, so the walk tries again at the very next one.
    if (length == 0 || byte < 0x20 || byte == 0x7F) {
      append_escaped(out, byte);
      ++at;
    } else if (c1) {
      append_escaped(out, byte);
      append_escaped(out, static_cast<unsigned char>(text[at + 1]));
      at += 2;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string shown_path(std::string_view path) {
  return shown(path, std::string_view::npos);
}

std::string size_text(std::size_t bytes) {
  // Only whole multiples change unit: 2048 gives "2 KiB", but 1536 stays "1536 bytes".
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string amount_text(std::size_t bytes) {
  const char* unit = bytes >= (std::size_t{1} << 20) ? "MiB" : "KiB";
  const double in_unit =
      static_cast<double>(bytes) / (bytes >= (std::size_t{1} << 20) ? 1 << 20 : 1024);
  if (bytes < 1024) {
    return std::to_string(bytes) + " bytes";
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", in_unit, unit);
  return text;
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) {
    return std::to_string(ms / 1000) + " s";
  }
  char text[32];
  // %g drops trailing zeros, so 1500 ms reads "1.5 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
  return text;
}

} // namespace varnel::detail
