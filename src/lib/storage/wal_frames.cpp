/*
 * Finds the committed pages in a -wal and lays them over a database image. The WalScan constructor
 * validates the header and seeds the running checksum, which each take() then carries on, so
 * frames must come in file order, without gaps. Pages wait in pending_ until a commit frame moves
 * them to commits_. wal_commits() drives the scan over bytes in memory; size_with_commits() then
 * gives the length that the buffer for apply_wal_commits() needs.
 */
#include "storage/wal_frames.hpp"

#include <algorithm>
#include <cstring>

namespace varnel::detail {
namespace {

constexpr std::uint32_t kMagicLittleEndianSums = 0x377f0682;
constexpr std::uint32_t kMagicBigEndianSums = 0x377f0683;

// The magic chooses the byte order only for words being summed; header fields and stored checksums
// are big-endian either way.
std::uint32_t word(const unsigned char* at, bool big_endian) {
  return big_endian ? std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 |
                          std::uint32_t{at[2]} << 8 | at[3]
                    : std::uint32_t{at[3]} << 24 | std::uint32_t{at[2]} << 16 |
                          std::uint32_t{at[1]} << 8 | at[0];
}

} // namespace

// SQLite's WAL checksum, carried on over `bytes` (a multiple of 8 long).
void WalScan::add(const unsigned char* bytes, std::size_t size) {
  // Each sum feeds the other, so the order of the two lines matters; overflow wraps modulo 2^32,
  // as the checksum requires.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    s0_ += word(bytes + i, big_endian_) + s1_;
    s1_ += word(bytes + i + 4, big_endian_) + s0_;
  }
}

bool WalScan::sum_matches(const unsigned char* stored) const {
  return word(stored, true) == s0_ && word(stored + 4, true) == s1_;
}

WalScan::WalScan(std::string_view header) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  if (header.size() < kHeaderBytes) {
    return;
  }
  const std::uint32_t magic = word(bytes, true);
  const std::uint32_t page_size = word(bytes + 8, true);
  if ((magic != kMagicLittleEndianSums && magic != kMagicBigEndianSums) || page_size < 512 ||
      page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return;
  }
  big_endian_ = magic == kMagicBigEndianSums;
  add(bytes, 24);
  if (!sum_matches(bytes + 24)) {
    return;
  }
  // Checked after the checksum, as SQLite checks it: only a sound header is refused.
  if (const std::uint32_t version = word(bytes + 4, true); version != kWalVersion) {
    commits_.unknown_version = version;
    return;
  }
  commits_.page_size = page_size;
  salt1_ = word(bytes + 16, true);
  salt2_ = word(bytes + 20, true);
  // Reached only by a sound header: every earlier return leaves ended_ true, so frame_bytes()
  // stays 0 and take() refuses.
  ended_ = false;
}

bool WalScan::take(std::string_view content, std::size_t at) {
  if (ended_ || content.size() < frame_bytes()) {
    ended_ = true;
    return false;
  }
  const auto* frame = reinterpret_cast<const unsigned char*>(content.data());
  const std::uint32_t page = word(frame, true);
  const std::uint32_t pages_after_commit = word(frame + 4, true);
  if (page == 0 || word(frame + 8, true) != salt1_ || word(frame + 12, true) != salt2_) {
    ended_ = true;
    return false;
  }
  // The salts and the stored sums are left out of the checksum. A mismatch has already altered s0_
  // and s1_, so the scan cannot resume after it.
  add(frame, 8);
  add(frame + kFrameHeaderBytes, commits_.page_size);
  if (!sum_matches(frame + 16)) {
    ended_ = true;
    return false;
  }
  pending_[page] = at + kFrameHeaderBytes;
  if (pages_after_commit != 0) {
    // With 4096-byte pages, a commit frame at 32 puts its content at 56 and committed_bytes at
    // 4152. A later commit of the same page replaces the offset.
    for (const auto& [committed_page, content_at] : pending_) {
      commits_.page_content_at[committed_page] = content_at;
    }
    pending_.clear();
    commits_.pages = pages_after_commit;
    commits_.committed_bytes = at + frame_bytes();
  }
  return true;
}

WalCommits wal_commits(std::string_view wal) {
  WalScan scan(wal.substr(0, std::min(wal.size(), WalScan::kHeaderBytes)));
  for (std::size_t at = WalScan::kHeaderBytes;
       scan.frame_bytes() != 0 && at + scan.frame_bytes() <= wal.size() &&
       scan.take(wal.substr(at, scan.frame_bytes()), at);
       at += scan.frame_bytes()) {
  }
  return scan.commits();
}

std::size_t size_with_commits(const WalCommits& commits, std::size_t file_size) {
  // The last commit decides even where it shrinks the file; widening first keeps the product from
  // overflowing 32 bits.
  return commits.pages == 0 ? file_size : std::size_t{commits.pages} * commits.page_size;
}

void apply_wal_commits(const WalCommits& commits, std::string_view wal, unsigned char* database) {
  for (const auto& [page, content_at] : commits.page_content_at) {
    // A page past the last commit's end was cut off by it (a VACUUM, say).
    if (page <= commits.pages) {
      // Pages count from 1, so page 3 of 4096 bytes lands at 8192; take() refuses page 0, which
      // would underflow here.
      std::memcpy(database + std::size_t{page - 1} * commits.page_size, wal.data() + content_at,
                  commits.page_size);
    }
  }
}

} // namespace varnel::detail
