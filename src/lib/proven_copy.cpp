#include "proven_copy.hpp"

#include "diagnostic_text.hpp"
#include "inventory.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varnel::detail {
namespace {

// Bytes read between two looks at the clock.
constexpr sqlite3_int64 kChunk = 1 << 20;

// The first bytes of a rollback journal that a writer is using or left behind; a journal kept
// after its commit (journal_mode=PERSIST or TRUNCATE) has them zeroed or is empty.
constexpr std::array<unsigned char, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9,
                                                        0x20, 0xa1, 0x63, 0xd7};

bool journal_in_use(const std::string& journal) {
  const int fd = open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno != ENOENT; // one that cannot be looked at counts as in use
  }
  // A mount may keep the bytes of an earlier journal of the same name.
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::array<unsigned char, kJournalMagic.size()> head{};
  const ssize_t got = pread(fd, head.data(), head.size(), 0);
  close(fd);
  return got == static_cast<ssize_t>(head.size()) && head == kJournalMagic;
}

// Whether a writer is at work on the inventory, as the files beside it show.
bool writer_present(const OpenTarget& target) {
  if (journal_in_use(target.real_path + "-journal")) {
    return true;
  }
  struct stat wal {};
  if (lstat((target.real_path + "-wal").c_str(), &wal) != 0) {
    return errno != ENOENT;
  }
  // Where locks work, an empty -wal is a WAL writer's between checkpoints: its next commits go
  // there, not into the file. Elsewhere any -wal is a writer whose commits are out of reach.
  return !target.locks_trusted || wal.st_size > 0;
}

// Fails as a read of the inventory that the system refused, in its own words.
[[noreturn]] void read_failed(const std::string& path, int error) {
  throw open_failure(path, std::string("it cannot be read: ") + std::strerror(error),
                     FailureKind::open, SQLITE_IOERR);
}

[[noreturn]] void out_of_time(const std::string& path) {
  throw open_failure(path,
                     "it was still changing when the time for a load ran out: a writer kept "
                     "committing while it was read, so no one state of it could be read whole",
                     FailureKind::deadline);
}

// Reads `size` bytes of `fd` from its start into `into`, a chunk at a time, each chunk at
// `into(at)`, and hands each to `take`; false once the file ended early or `take` refused.
template <typename Into, typename Take>
bool read_pass(const std::string& path, int fd, sqlite3_int64 size,
               std::chrono::steady_clock::time_point deadline, Into&& into, Take&& take) {
  for (sqlite3_int64 at = 0; at < size;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      out_of_time(path);
    }
    const auto want = static_cast<std::size_t>(std::min(kChunk, size - at));
    unsigned char* buffer = into(at);
    std::size_t have = 0;
    while (have < want) {
      const ssize_t got = pread(fd, buffer + have, want - have, static_cast<off_t>(at + have));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        read_failed(path, errno);
      }
      if (got == 0) {
        return false; // shorter than it was: it changed
      }
      have += static_cast<std::size_t>(got);
    }
    if (!take(at, buffer, want)) {
      return false;
    }
    at += static_cast<sqlite3_int64>(want);
  }
  return true;
}

} // namespace

CopyOutcome read_proven_copy(const std::string& path, const OpenTarget& target,
                             std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest,
                             ProvenCopy& copy) {
  struct stat before {};
  if (fstat(target.fd, &before) != 0) {
    read_failed(path, errno);
  }
  const sqlite3_int64 size = before.st_size;
  if (size > largest) {
    throw open_failure(path, "it is " + size_text(static_cast<std::size_t>(size)) +
                                 ", more than the " + size_text(static_cast<std::size_t>(largest)) +
                                 " Varnel reads whole into memory from here; copy it to a local "
                                 "disk and open the copy");
  }
  if (writer_present(target)) {
    return CopyOutcome::writer_appeared;
  }
  sqlite3_free(copy.bytes);
  // One byte at least, so that an empty file has a buffer too.
  copy.bytes = static_cast<unsigned char*>(
      sqlite3_malloc64(static_cast<sqlite3_uint64>(std::max<sqlite3_int64>(size, 1))));
  copy.size = size;
  if (copy.bytes == nullptr) {
    throw open_failure(path, "memory ran out", FailureKind::open, SQLITE_NOMEM);
  }
  // A mount whose locks are unreliable may answer from pages the kernel kept: each reading asks
  // the storage itself.
  const auto forget_cached = [&] {
    if (!target.locks_trusted) {
      posix_fadvise(target.fd, 0, 0, POSIX_FADV_DONTNEED);
    }
  };
  forget_cached();
  const auto in_place = [&](sqlite3_int64 at) { return copy.bytes + at; };
  const auto keep = [](sqlite3_int64, const unsigned char*, std::size_t) { return true; };
  if (!read_pass(path, target.fd, size, deadline, in_place, keep)) {
    return CopyOutcome::changed;
  }
  if (writer_present(target)) {
    return CopyOutcome::writer_appeared;
  }
  forget_cached();
  std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min(kChunk, size)));
  const auto into_chunk = [&](sqlite3_int64) { return chunk.data(); };
  const auto same = [&](sqlite3_int64 at, const unsigned char* bytes, std::size_t n) {
    return std::memcmp(copy.bytes + at, bytes, n) == 0;
  };
  if (!read_pass(path, target.fd, size, deadline, into_chunk, same)) {
    return CopyOutcome::changed;
  }
  struct stat after {};
  if (fstat(target.fd, &after) != 0) {
    read_failed(path, errno);
  }
  if (after.st_size != size) {
    return CopyOutcome::changed;
  }
  if (writer_present(target)) {
    return CopyOutcome::writer_appeared;
  }
  // Without its -wal a WAL-mode file holds every commit itself, and reads as a rollback one.
  if (is_wal_header(
          std::string_view(reinterpret_cast<const char*>(copy.bytes),
                           static_cast<std::size_t>(std::min<sqlite3_int64>(size, 100))))) {
    copy.bytes[18] = 1;
    copy.bytes[19] = 1;
  }
  return CopyOutcome::proven;
}

} // namespace varnel::detail
