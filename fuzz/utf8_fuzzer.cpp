// libFuzzer target: the reader's UTF-8 check must agree with GLib's on every NUL-free input,
// and must accept NUL bytes wherever the rest is valid.
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <glib.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t bad = varnel::detail::find_invalid_utf8(bytes);
  if (bad != std::string::npos && bad >= size) {
    std::abort();
  }
  std::string without_nul = bytes;
  for (char& c : without_nul) {
    if (c == '\0') {
      c = 'x';
    }
  }
  const char* end = nullptr;
  const bool glib_valid =
      g_utf8_validate(without_nul.data(), static_cast<gssize>(without_nul.size()), &end);
  const std::size_t ours = varnel::detail::find_invalid_utf8(without_nul);
  if (glib_valid != (ours == std::string::npos)) {
    std::abort();
  }
  if (!glib_valid && static_cast<std::size_t>(end - without_nul.data()) != ours) {
    std::abort();
  }
  // A NUL byte is a valid one-byte character: swapping it for 'x' changes nothing.
  if (bad != ours) {
    std::abort();
  }
  return 0;
}
