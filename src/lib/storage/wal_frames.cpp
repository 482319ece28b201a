#include "storage/wal_frames.hpp"

#include <cstring>

namespace varnel::detail {
namespace {

constexpr std::size_t kWalHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
constexpr std::uint32_t kMagicLittleEndianSums = 0x377f0682;
constexpr std::uint32_t kMagicBigEndianSums = 0x377f0683;

std::uint32_t word(const unsigned char* at, bool big_endian) {
  return big_endian ? std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 |
                          std::uint32_t{at[2]} << 8 | at[3]
                    : std::uint32_t{at[3]} << 24 | std::uint32_t{at[2]} << 16 |
                          std::uint32_t{at[1]} << 8 | at[0];
}

// SQLite's WAL checksum, carried on over `bytes` (a multiple of 8 long).
struct Checksum {
  bool big_endian;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;

  void add(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      s0 += word(bytes + i, big_endian) + s1;
      s1 += word(bytes + i + 4, big_endian) + s0;
    }
  }
  bool matches(const unsigned char* stored) const {
    return word(stored, true) == s0 && word(stored + 4, true) == s1;
  }
};

} // namespace

WalCommits wal_commits(std::string_view wal) {
  WalCommits commits;
  const auto* bytes = reinterpret_cast<const unsigned char*>(wal.data());
  if (wal.size() < kWalHeaderBytes) {
    return commits;
  }
  const std::uint32_t magic = word(bytes, true);
  const std::uint32_t page_size = word(bytes + 8, true);
  if ((magic != kMagicLittleEndianSums && magic != kMagicBigEndianSums) || page_size < 512 ||
      page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return commits;
  }
  Checksum sum{magic == kMagicBigEndianSums};
  sum.add(bytes, 24);
  if (!sum.matches(bytes + 24)) {
    return commits;
  }
  // Checked after the checksum, as SQLite checks it: only a sound header is refused.
  if (const std::uint32_t version = word(bytes + 4, true); version != kWalVersion) {
    commits.unknown_version = version;
    return commits;
  }
  commits.page_size = page_size;
  const std::uint32_t salt1 = word(bytes + 16, true);
  const std::uint32_t salt2 = word(bytes + 20, true);
  // Pages of the transaction not yet committed.
  std::map<std::uint32_t, std::size_t> pending;
  const std::size_t frame_bytes = kFrameHeaderBytes + page_size;
  for (std::size_t at = kWalHeaderBytes; at + frame_bytes <= wal.size(); at += frame_bytes) {
    const unsigned char* frame = bytes + at;
    const std::uint32_t page = word(frame, true);
    const std::uint32_t pages_after_commit = word(frame + 4, true);
    if (page == 0 || word(frame + 8, true) != salt1 || word(frame + 12, true) != salt2) {
      break;
    }
    sum.add(frame, 8);
    sum.add(frame + kFrameHeaderBytes, page_size);
    if (!sum.matches(frame + 16)) {
      break;
    }
    pending[page] = at + kFrameHeaderBytes;
    if (pages_after_commit != 0) {
      for (const auto& [committed_page, content_at] : pending) {
        commits.page_content_at[committed_page] = content_at;
      }
      pending.clear();
      commits.pages = pages_after_commit;
      commits.committed_bytes = at + frame_bytes;
    }
  }
  return commits;
}

std::size_t size_with_commits(const WalCommits& commits, std::size_t file_size) {
  return commits.pages == 0 ? file_size : std::size_t{commits.pages} * commits.page_size;
}

void apply_wal_commits(const WalCommits& commits, std::string_view wal, unsigned char* database) {
  for (const auto& [page, content_at] : commits.page_content_at) {
    // A page past the last commit's end was cut off by it (a VACUUM, say).
    if (page <= commits.pages) {
      std::memcpy(database + std::size_t{page - 1} * commits.page_size, wal.data() + content_at,
                  commits.page_size);
    }
  }
}

} // namespace varnel::detail
