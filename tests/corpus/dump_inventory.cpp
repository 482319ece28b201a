// Loads the inventory named on the command line as Varnel does and prints every record as one
// JSON array of twelve texts per line; a stop prints its diagnostic and exits with 1.
#include "inventory.hpp"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dump_inventory FILE\n";
    return 2;
  }
  try {
    const auto records = varnel::get_data(argv[1], varnel::get_tables(argv[1]));
    for (const varnel::DeviceRecord& record : records) {
      std::string line = "[";
      for (const varnel::DeviceField& field : varnel::kDeviceFields) {
        line += (line.size() > 1 ? ", " : "") + json_text(record.*field.member);
      }
      std::cout << line << "]\n";
    }
  } catch (const varnel::InventoryError& e) {
    std::cout << e.what() << "\n";
    return 1;
  }
  return 0;
}
