#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <chrono>
#include <cstddef>
#include <string>

namespace varnel::detail {

// What one load may cost at most, so that a crafted file cannot exhaust the machine. Every
// limit stops the read with a diagnostic that names it; no value is ever cut to fit. The
// defaults are Varnel's; tests pass small ones.
struct ReadLimits {
  // Longest field value: a device field is a short text, and a notice of a few pages stays
  // far below. It is also the most SQLite builds while evaluating an expression of the file.
  int max_value_bytes = 1 << 20;

  // Longest statement of the schema: the CREATE TABLE of a table with 2000 columns is ~100 KB.
  int max_sql_bytes = 1 << 20;

  // Longest LIKE pattern: the reader's own is 9 bytes, and a pattern over device fields is
  // a few words; SQLite's default of 50,000 lets one LIKE over long texts run for seconds.
  int max_like_pattern_bytes = 256;

  // Most text one load gathers: over three times the 1,000,000-record benchmark inventory
  // (about 150 MB of text), and well below what a desktop can spare.
  std::size_t load_budget_bytes = std::size_t{512} << 20;

  // Longest one reader call may run, including waits for locks: reading the 1,000,000-record
  // benchmark inventory takes about 4 s here.
  std::chrono::milliseconds deadline{20'000};

  // SQLite virtual-machine instructions between two looks at the clock: a few rows' worth, so
  // that one slow instruction per row cannot run long past the deadline.
  int progress_interval = 100;
};

// "1 MiB", "512 MiB", "64 KiB" or "100 bytes": a size as a diagnostic names it.
std::string size_text(std::size_t bytes);

// "20 s" or "1.5 s".
std::string duration_text(std::chrono::milliseconds duration);

} // namespace varnel::detail
