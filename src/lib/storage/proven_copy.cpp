#include "storage/proven_copy.hpp"

#include "base/stop_words.hpp"
#include "base/test_points.hpp"
#include "storage/companions.hpp"
#include "storage/database_header.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Fails as a read of the inventory that the system refused, in its own words; on a share, as
// the lost connection it is when the mount no longer answers at all.
[[noreturn]] void read_failed(const std::string& path, const InventoryFile& target, int error) {
  const bool gone = !target.locks_trusted && share_connection_lost(error, target.fd);
  throw stop(FailureKind::storage, {Doing::opening, {}}, path,
             gone ? words::share_connection_gone(error) : words::cannot_be_read(error),
             SQLITE_IOERR);
}

// A reading of the file, from its start, that must end by `deadline`: it counts what it read,
// so that a share too slow for a load is told apart from a writer.
struct Reading {
  const std::string& path;
  const InventoryFile& target;
  std::chrono::steady_clock::time_point began;
  std::chrono::steady_clock::time_point deadline;
  sqlite3_int64 size;
  sqlite3_int64 done = 0;

  [[noreturn]] void out_of_time() const {
    // To a tenth of a second, as a line is read.
    const auto spent = std::chrono::round<std::chrono::duration<long, std::deci>>(
        std::chrono::steady_clock::now() - began);
    throw stop(FailureKind::deadline, {Doing::opening, {}}, path,
               words::storage_too_slow(static_cast<std::size_t>(done),
                                       static_cast<std::size_t>(size),
                                       std::chrono::milliseconds(spent)));
  }

  // Reads the file whole, a chunk at a time, each chunk at `into(at)`, and hands each to
  // `take`; false once the file ended early or `take` refused.
  template <typename Into, typename Take> bool pass(Into&& into, Take&& take) {
    for (sqlite3_int64 at = 0; at < size;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        out_of_time();
      }
      const auto want = static_cast<std::size_t>(std::min(kChunk, size - at));
      unsigned char* buffer = into(at);
      std::size_t have = 0;
      while (have < want) {
        const ssize_t got =
            pread(target.fd, buffer + have, want - have, static_cast<off_t>(at + have));
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got < 0) {
          read_failed(path, target, errno);
        }
        if (got == 0) {
          return false; // shorter than it was: it changed
        }
        have += static_cast<std::size_t>(got);
      }
      done += static_cast<sqlite3_int64>(want);
      if (!take(at, buffer, want)) {
        return false;
      }
      at += static_cast<sqlite3_int64>(want);
    }
    return true;
  }
};

// The file's size as its storage gives it now: a FUSE mount would answer from what it cached.
bool current_size(const InventoryFile& target, sqlite3_int64& size) {
  struct statx now {};
  const int sync = target.locks_trusted ? AT_STATX_SYNC_AS_STAT : AT_STATX_FORCE_SYNC;
  if (statx(target.fd, "", AT_EMPTY_PATH | sync, STATX_SIZE, &now) != 0) {
    return false;
  }
  size = static_cast<sqlite3_int64>(now.stx_size);
  return true;
}

// The file's header as the storage gives it now.
std::string header_now(const std::string& path, const InventoryFile& target) {
  std::string header(kDatabaseHeaderBytes, '\0');
  ssize_t got = 0;
  while ((got = pread(target.fd, header.data(), header.size(), 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    read_failed(path, target, errno);
  }
  header.resize(static_cast<std::size_t>(got));
  return header;
}

// The header once more, from the storage itself, and only its first page: a look, not another
// reading of the file.
std::string header_again(const std::string& path, const InventoryFile& target) {
  if (!target.locks_trusted) {
    posix_fadvise(target.fd, 0, 0, POSIX_FADV_RANDOM);
  }
  std::string header = header_now(path, target);
  if (!target.locks_trusted) {
    posix_fadvise(target.fd, 0, 0, POSIX_FADV_NORMAL);
  }
  return header;
}

} // namespace

CopyOutcome read_proven_copy(const std::string& path, const InventoryFile& target,
                             std::chrono::steady_clock::time_point began,
                             std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest,
                             ProvenCopy& copy) {
  sqlite3_int64 size = 0;
  if (!current_size(target, size)) {
    read_failed(path, target, errno);
  }
  if (size > largest) {
    throw stop(FailureKind::budget, {Doing::opening, {}}, path,
               words::too_large_to_copy(static_cast<std::size_t>(size),
                                        static_cast<std::size_t>(largest)));
  }
  // A mount whose locks are unreliable may answer from pages the kernel kept: each reading asks
  // the storage itself.
  const auto forget_cached = [&] {
    if (!target.locks_trusted) {
      posix_fadvise(target.fd, 0, 0, POSIX_FADV_DONTNEED);
    }
  };
  forget_cached();
  // The header before any look for a writer: a commit that wrote it earlier still has its
  // -journal then, or has written every page before the reading begins.
  const std::string header = header_now(path, target);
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
  Reading reading{path, target, began, deadline, size};
  const auto in_place = [&](sqlite3_int64 at) { return copy.bytes + at; };
  const auto keep = [](sqlite3_int64, const unsigned char*, std::size_t) { return true; };
  if (!reading.pass(in_place, keep)) {
    return CopyOutcome::changed;
  }
  if (writer_present(target)) {
    return CopyOutcome::writer_appeared;
  }
  reach(TestPoint::copy_between_readings);
  forget_cached();
  const std::string_view copied_header(
      reinterpret_cast<const char*>(copy.bytes),
      static_cast<std::size_t>(std::min<sqlite3_int64>(size, kDatabaseHeaderBytes)));
  if (is_wal_header(header)) {
    // A WAL writer that came and went while the file was read checkpointed its pages into it
    // without a -journal and perhaps without touching the header: only a second reading, byte
    // for byte the same, proves one state.
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min(kChunk, size)));
    const auto into_chunk = [&](sqlite3_int64) { return chunk.data(); };
    const auto same = [&](sqlite3_int64 at, const unsigned char* bytes, std::size_t n) {
      return std::memcmp(copy.bytes + at, bytes, n) == 0;
    };
    if (!reading.pass(into_chunk, same)) {
      return CopyOutcome::changed;
    }
  } else if (header_again(path, target) != header || copied_header != header) {
    // A rollback commit writes the header's change counter first, and its -journal stays until
    // its last page is written: the same header after the reading, with no -journal before or
    // after it, proves that no commit wrote while it was read.
    return CopyOutcome::changed;
  }
  sqlite3_int64 size_after = 0;
  if (!current_size(target, size_after)) {
    read_failed(path, target, errno);
  }
  if (size_after != size) {
    return CopyOutcome::changed;
  }
  if (writer_present(target)) {
    return CopyOutcome::writer_appeared;
  }
  if (const auto promised = size_in_header(header);
      promised && *promised > static_cast<std::uint64_t>(size)) {
    throw stop(
        FailureKind::incomplete, {Doing::opening, {}}, path,
        words::incomplete(static_cast<std::size_t>(size), static_cast<std::size_t>(*promised)));
  }
  // Without its -wal a WAL-mode file holds every commit itself, and reads as a rollback one.
  if (is_wal_header(copied_header)) {
    copy.bytes[18] = 1;
    copy.bytes[19] = 1;
  }
  return CopyOutcome::proven;
}

} // namespace varnel::detail
