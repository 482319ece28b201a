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

// A -wal read a frame at a time, as SQLite's recovery reads it: what wal_commits() finds,
// without holding the -wal's bytes.
class WalScan {
public:
  static constexpr std::size_t kHeaderBytes = 32;

  // Reads the -wal's header: its first kHeaderBytes, or all it has where it is shorter.
  explicit WalScan(std::string_view header);

  // How long each frame is; 0 where the header is not one SQLite reads frames after.
  std::size_t frame_bytes() const { return ended_ ? 0 : kFrameHeaderBytes + commits_.page_size; }

  // Takes the next frame, `content`, which lies at `at` in the -wal; false once the valid
  // frames have ended, at this frame or before it.
  bool take(std::string_view content, std::size_t at);

  const WalCommits& commits() const { return commits_; }

private:
  static constexpr std::size_t kFrameHeaderBytes = 24;
  void add(const unsigned char* bytes, std::size_t size);
  bool sum_matches(const unsigned char* stored) const;

  WalCommits commits_;
  bool ended_ = true;
  bool big_endian_ = false;
  std::uint32_t s0_ = 0, s1_ = 0; // the checksum so far
  std::uint32_t salt1_ = 0, salt2_ = 0;
  // Pages of the transaction not yet committed.
  std::map<std::uint32_t, std::size_t> pending_;
};

// The one WAL format version SQLite reads.
inline constexpr std::uint32_t kWalVersion = 3007000;

// The database's size in bytes with `commits` applied to a file of `file_size` bytes.
std::size_t size_with_commits(const WalCommits& commits, std::size_t file_size);

// Writes each committed page of `wal` into `database`, which holds the file's bytes and is
// size_with_commits() long.
void apply_wal_commits(const WalCommits& commits, std::string_view wal, unsigned char* database);

} // namespace varnel::detail
