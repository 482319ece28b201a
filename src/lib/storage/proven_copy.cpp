#include "storage/proven_copy.hpp"

#include "base/stop_words.hpp"
#include "base/test_points.hpp"
#include "storage/companions.hpp"

#include <algorithm>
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

// Fails as a read of the inventory that the system refused, in its own words.
[[noreturn]] void read_failed(const std::string& path, int error) {
  throw stop(FailureKind::storage, {Doing::opening, {}}, path, words::cannot_be_read(error),
             SQLITE_IOERR);
}

[[noreturn]] void still_changing(const std::string& path) {
  throw stop(FailureKind::deadline, {Doing::opening, {}}, path,
             words::still_changing_at_deadline());
}

// Reads `size` bytes of `fd` from its start into `into`, a chunk at a time, each chunk at
// `into(at)`, and hands each to `take`; false once the file ended early or `take` refused.
template <typename Into, typename Take>
bool read_pass(const std::string& path, int fd, sqlite3_int64 size,
               std::chrono::steady_clock::time_point deadline, Into&& into, Take&& take) {
  for (sqlite3_int64 at = 0; at < size;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      still_changing(path);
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

CopyOutcome read_proven_copy(const std::string& path, const InventoryFile& target,
                             std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest,
                             ProvenCopy& copy) {
  struct stat before {};
  if (fstat(target.fd, &before) != 0) {
    read_failed(path, errno);
  }
  const sqlite3_int64 size = before.st_size;
  if (size > largest) {
    throw stop(FailureKind::budget, {Doing::opening, {}}, path,
               words::too_large_to_copy(static_cast<std::size_t>(size),
                                        static_cast<std::size_t>(largest)));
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
    throw stop(FailureKind::memory, {Doing::opening, {}}, path, words::memory_ran_out(),
               SQLITE_NOMEM);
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
  reach(TestPoint::copy_between_readings);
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
