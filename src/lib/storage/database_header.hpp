#pragma once

// What SQLite's database header, the file's first 100 bytes, says of the file.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/stop_words.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::detail {

// SQLite's database header fills the first 100 bytes of the file.
inline constexpr std::size_t kDatabaseHeaderBytes = 100;

// Whether `header`, the first bytes of a file, is an SQLite database header in WAL mode: the
// magic text, then bytes 18 and 19 (the write and read format versions) both 2.
bool is_wal_header(std::string_view header);

// The size in bytes that `header` gives the file, its page size times its page count, where
// SQLite itself takes the count from the header: the count is not zero and the same commit
// wrote it as the change counter. Nothing for a header that gives no valid size.
std::optional<std::uint64_t> size_in_header(std::string_view header);

// A file shorter than its header says: still being written, or cut short.
struct Shortfall {
  std::uint64_t size;
  std::uint64_t size_in_header;
};
// The shortfall of a file of `size` bytes that begins with `header`, if it is shorter than the
// header says. A longer file is normal: tools grow files in chunks.
std::optional<Shortfall> shortfall(std::string_view header, std::uint64_t size);

// The stop for a file that is shorter than its header says; `sqlite_code` where SQLite met it.
InventoryError incomplete(std::string_view path, const Task& task, const Shortfall& short_by,
                          int sqlite_code = 0);

} // namespace varnel::detail
