#pragma once

// What one load may cost at most: the limits a crafted file meets.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <chrono>
#include <cstddef>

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

  // What one load's records may cost, as record_cost() counts it. With the table's copy of
  // every record, the whole program then stays under 2 GiB for any file, while inventories of
  // a million records and more still load.
  std::size_t load_budget_bytes = std::size_t{1536} << 20;

  // Largest inventory read whole into memory, where its snapshot is proven by its content
  // rather than by locks: a quarter of the records' budget, far above a school's file, so that
  // the copy and the records together stay within the program's 2 GiB.
  std::size_t largest_copy_bytes = std::size_t{384} << 20;

  // Longest one load may run, the table list and the records together, waits for locks
  // included: reading the 1,000,000-record benchmark inventory takes about 4 s here.
  std::chrono::milliseconds load_deadline{20'000};

  // The table list's share of that deadline: one wait for a lock and the schema. The records
  // get the rest, so that the two calls of one load together never run longer.
  std::chrono::milliseconds list_share{6'000};

  // Longest wait for one lock, as SQLite's busy timeout counts it; never past the deadline.
  std::chrono::milliseconds lock_wait{5'000};

  // SQLite virtual-machine instructions between two looks at the clock: a few rows' worth, so
  // that one slow instruction per row cannot run long past the deadline.
  int progress_interval = 100;
};

// What one record costs the program at the peak of a load: a fixed part for its row in the
// device table and the bookkeeping of its twelve values, and its text twice (here and in the
// table's copy). Each record is released as its row goes in, and its memory serves the next
// rows, so the record's own fixed part is not counted again: measured, the peak per record is
// about 780 bytes for twelve empty texts and 1150 for twelve 16-byte texts.
inline constexpr std::size_t kRecordFixedCost = 704;
inline std::size_t record_cost(std::size_t text_bytes) {
  return kRecordFixedCost + 2 * text_bytes;
}

} // namespace varnel::detail
