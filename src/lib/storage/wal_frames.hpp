#pragma once

// A -wal's frames read as SQLite's recovery reads them: which commits it holds, and their pages.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace varnel::detail {

// What a -wal holds of committed transactions, found in its bytes alone as SQLite finds it when
// it recovers: a header with SQLite's magic, a page size SQLite takes and a sound checksum, or
// the -wal counts as empty; then its version, which SQLite must know; then the valid frames
// (a page number, the header's salts, an unbroken chain of checksums) up to the last commit
// frame. Frames after it, or after the first invalid one, are no commit's.
struct WalCommits {
  // The header's format version where SQLite refuses to open the database with this -wal: one it
  // does not know, in a header it otherwise reads (its magic, page size and checksum sound).
  std::optional<std::uint32_t> unknown_version;
  std::uint32_t page_size = 0;
  // The database's size in pages after the last commit; 0 where the -wal holds no commit.
  std::uint32_t pages = 0;
  // Where in the -wal each page's last committed content begins.
  std::map<std::uint32_t, std::size_t> page_content_at;
  // The bytes of the -wal up to the end of its last commit frame; 0 where it holds no commit.
  std::size_t committed_bytes = 0;

  // Whether the -wal holds a commit: else it adds nothing to the file.
  bool holds_commits() const { return pages != 0; }
};

WalCommits wal_commits(std::string_view wal);

// The one WAL format version SQLite reads.
inline constexpr std::uint32_t kWalVersion = 3007000;

// The database's size in bytes with `commits` applied to a file of `file_size` bytes.
std::size_t size_with_commits(const WalCommits& commits, std::size_t file_size);

// Writes each committed page of `wal` into `database`, which holds the file's bytes and is
// size_with_commits() long.
void apply_wal_commits(const WalCommits& commits, std::string_view wal, unsigned char* database);

} // namespace varnel::detail
