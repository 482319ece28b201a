// libFuzzer target: every input is an inventory file read through both reader operations.
// A stop (InventoryError) is a normal outcome; anything else escaping is a finding.
#include "inventory.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return std::filesystem::path(pattern);
  }();
  return dir;
}

void clear_dir(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(entry.path());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& dir = work_dir();
  clear_dir(dir); // journals a previous input left beside its file must not meet this one
  const std::string path = (dir / "inventory.sqlite").string();
  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    if (size > 0 && std::fwrite(data, 1, size, out) != size) {
      std::abort();
    }
    std::fclose(out);
  } else {
    std::abort();
  }
  try {
    varnel::get_data(path, varnel::get_tables(path));
  } catch (const varnel::InventoryError&) {
  }
  return 0;
}
