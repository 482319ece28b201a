#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <chrono>
#include <cstddef>
#include <string_view>

namespace varnel::detail {

// What one reader call may cost at most, so that a crafted file cannot exhaust the machine.
// Every limit stops the read with a diagnostic; no value is ever cut to fit.

// Longest field value: a device field is a short text, and a notice of a few pages stays far
// below. It is also the most SQLite builds while evaluating an expression of the file.
inline constexpr int kMaxValueBytes = 1 << 20;
// How diagnostics name that limit.
inline constexpr std::string_view kValueLimitText = "the 1 MiB Varnel reads";
static_assert(kMaxValueBytes == 1 << 20, "kValueLimitText names the limit");

// Longest statement of the schema: the CREATE TABLE of a table with 2000 columns is ~100 KB.
inline constexpr int kMaxSqlBytes = 1 << 20;

// Most text one get_data call gathers: over three times the 1,000,000-record benchmark
// inventory (about 150 MB of text), and well below what a desktop can spare.
inline constexpr std::size_t kMaxDataBytes = std::size_t{512} << 20;

// Longest one reader call may run, including waits for locks: reading the 1,000,000-record
// benchmark inventory takes about 4 s here.
inline constexpr std::chrono::seconds kTimeBudget{20};

// SQLite virtual-machine instructions between two looks at the clock: a few rows' worth, so
// that one slow instruction per row cannot run long past the budget.
inline constexpr int kProgressInterval = 100;

} // namespace varnel::detail
