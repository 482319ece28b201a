#pragma once

// Text from a file or from SQLite made safe to show on one line of a diagnostic.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::detail {

// Longest name or SQLite message shown in a diagnostic before it is cut with an ellipsis.
inline constexpr std::size_t kShownNameBytes = 200;

// `text` as it may stand in a one-line diagnostic on a terminal: every control character (C0,
// DEL, C1) and every byte of invalid UTF-8 as \xNN, cut after `max_bytes` with "…". Text from
// an inventory or from SQLite goes through here, so a file cannot write to the user's terminal.
std::string shown(std::string_view text, std::size_t max_bytes = kShownNameBytes);

// A path as it may stand in a diagnostic: escaped like a name, never cut.
std::string shown_path(std::string_view path);

// "1 MiB", "512 MiB", "64 KiB" or "100 bytes": a size as a diagnostic names it.
std::string size_text(std::size_t bytes);

// "12.2 MiB", "256.0 KiB" or "100 bytes": an amount read or found, to a tenth.
std::string amount_text(std::size_t bytes);

// "20 s" or "1.5 s": a duration as a diagnostic names it.
std::string duration_text(std::chrono::milliseconds duration);

} // namespace varnel::detail
