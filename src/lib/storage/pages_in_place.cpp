#include "storage/pages_in_place.hpp"

#include "storage/fresh_look.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace varnel::detail {

sqlite3_int64 PagesInPlace::size() const {
  return static_cast<sqlite3_int64>(
      size_with_commits(wal_.commits, static_cast<std::size_t>(file_size_)));
}

int PagesInPlace::take(int rc, unsigned char* buffer, int amount, sqlite3_int64 offset) {
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
    return rc;
  }
  const std::string_view given(reinterpret_cast<const char*>(buffer),
                               static_cast<std::size_t>(amount));
  const auto [noted, first] = read_.try_emplace({offset, amount}, given);
  read_differently_ = read_differently_ || (!first && noted->second != given);
  const WalCommits& commits = wal_.commits;
  if (commits.holds_commits()) {
    const auto page_size = static_cast<sqlite3_int64>(commits.page_size);
    const sqlite3_int64 end = offset + amount;
    for (sqlite3_int64 page_at = offset / page_size * page_size; page_at < end;
         page_at += page_size) {
      const auto page = static_cast<std::uint32_t>(page_at / page_size + 1);
      const auto found = commits.page_content_at.find(page);
      // A page past the last commit's end was cut off by it.
      if (found == commits.page_content_at.end() || page > commits.pages) {
        continue;
      }
      const sqlite3_int64 from = std::max(offset, page_at);
      const sqlite3_int64 to = std::min(end, page_at + page_size);
      std::memcpy(buffer + (from - offset),
                  wal_.bytes.data() + found->second + static_cast<std::size_t>(from - page_at),
                  static_cast<std::size_t>(to - from));
    }
  }
  // Past the file's end and within the commits' size, the database holds what the -wal gave
  // and zeros, as a copy with the commits on top would.
  return rc == SQLITE_IOERR_SHORT_READ && offset + amount <= size() ? SQLITE_OK : rc;
}

bool PagesInPlace::same_when_read_again(const InventoryFile& file, const Task& task) const {
  if (read_differently_) {
    return false;
  }
  forget_cached(file);
  std::string now;
  for (const auto& [part, before] : read_) {
    const auto [offset, amount] = part;
    now.assign(static_cast<std::size_t>(amount), '\0');
    std::size_t have = 0;
    while (have < now.size()) {
      const ssize_t got = pread(file.fd.get(), now.data() + have, now.size() - have,
                                offset + static_cast<off_t>(have));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        read_failed(file, errno, task);
      }
      if (got == 0) {
        break; // past the end the rest reads as zeros, as SQLite reads it
      }
      have += static_cast<std::size_t>(got);
    }
    if (now != before) {
      return false;
    }
  }
  return true;
}

} // namespace varnel::detail
