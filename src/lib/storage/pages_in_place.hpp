#pragma once

// The inventory as SQLite reads it in place without locks: the file's pages with its -wal's
// commits on top, each part noted as the storage gave it, to be read again at the end where the
// file must be read twice.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/stop_words.hpp"
#include "storage/inventory_file.hpp"
#include "storage/proven_copy.hpp"

#include <cstdint>
#include <map>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::detail {

class PagesInPlace {
public:
  // The file of `file_size` bytes, with `wal` found beside it before the read began.
  PagesInPlace(WalAsFound wal, std::uint64_t file_size)
      : wal_(std::move(wal)), file_size_(file_size) {}
  PagesInPlace(const PagesInPlace&) = delete;
  PagesInPlace& operator=(const PagesInPlace&) = delete;

  // The database's size with the -wal's commits.
  sqlite3_int64 size() const;

  // Takes `amount` bytes at `offset` as SQLite's read of the file gave them, with its result
  // `rc`: notes them, puts the -wal's committed pages over them and says the read's result.
  int take(int rc, unsigned char* buffer, int amount, sqlite3_int64 offset);

  // Whether the storage gives every part read so far the same bytes now, asked of the storage
  // itself; a read that fails stops as part of `task`.
  bool same_when_read_again(const InventoryFile& file, const Task& task) const;

  // The -wal's commits, and its committed bytes, as found before the read.
  const WalCommits& commits() const { return wal_.commits; }
  std::string_view committed_wal() const { return wal_.committed(); }

private:
  WalAsFound wal_;
  std::uint64_t file_size_;
  std::map<std::pair<sqlite3_int64, int>, std::string> read_; // by offset and length
  bool read_differently_ = false; // a part read twice gave other bytes the second time
};

} // namespace varnel::detail
