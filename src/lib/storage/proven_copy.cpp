#include "storage/proven_copy.hpp"

#include "base/stop_words.hpp"
#include "base/test_points.hpp"
#include "storage/checked_open.hpp"
#include "storage/companions.hpp"
#include "storage/database_header.hpp"
#include "storage/fresh_look.hpp"
#include "storage/wal_frames.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varnel::detail {
namespace {

// Bytes read between two looks at the clock: as much as the kernel fetches at once for a read of
// a file without read-ahead, so that a share's server is asked once for each.
constexpr sqlite3_int64 kChunk = 2 << 20;

// The readings of the file and its -wal, each from its start, that must end by `deadline`:
// they count what they read, so that a share too slow for a load is told apart from a writer.
struct Reading {
  const InventoryFile& target;
  std::chrono::steady_clock::time_point began;
  std::chrono::steady_clock::time_point deadline;
  sqlite3_int64 size; // the file's
  sqlite3_int64 done = 0;

  [[noreturn]] void out_of_time() const {
    // To a tenth of a second, as a line is read.
    const auto spent = std::chrono::round<std::chrono::duration<long, std::deci>>(
        std::chrono::steady_clock::now() - began);
    throw stop(FailureKind::deadline, {Doing::opening, {}}, target.path,
               words::storage_too_slow(static_cast<std::size_t>(done),
                                       static_cast<std::size_t>(size),
                                       std::chrono::milliseconds(spent)));
  }

  // Reads the file whole, a chunk at a time, each chunk at `into(at)`, and hands each to
  // `take`; false once the file ended early or `take` refused.
  template <typename Into, typename Take> bool pass(Into&& into, Take&& take) {
    return pass(target.fd.get(), size, into, take);
  }

  // The same for `length` bytes of the file open on `fd`.
  template <typename Into, typename Take>
  bool pass(int fd, sqlite3_int64 length, Into&& into, Take&& take) {
    for (sqlite3_int64 at = 0; at < length;) {
      const auto want = static_cast<std::size_t>(std::min(kChunk, length - at));
      unsigned char* buffer = into(at);
      if (!read_at(fd, at, buffer, want) || !take(at, buffer, want)) {
        return false;
      }
      at += static_cast<sqlite3_int64>(want);
    }
    return true;
  }

  // Reads `n` bytes at `at` of the file open on `fd` into `buffer`; false where the file ends
  // before them (shorter than it was: it changed).
  bool read_at(int fd, sqlite3_int64 at, unsigned char* buffer, std::size_t n) {
    if (std::chrono::steady_clock::now() >= deadline) {
      out_of_time();
    }
    std::size_t have = 0;
    while (have < n) {
      const ssize_t got = pread(fd, buffer + have, n - have, static_cast<off_t>(at) + have);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        read_failed(target, errno);
      }
      if (got == 0) {
        return false;
      }
      have += static_cast<std::size_t>(got);
    }
    done += static_cast<sqlite3_int64>(n);
    return true;
  }
};

InventoryError too_large(const InventoryFile& target, sqlite3_int64 size, sqlite3_int64 largest) {
  return stop(FailureKind::budget, {Doing::opening, {}}, target.path,
              words::too_large_to_copy(static_cast<std::size_t>(size),
                                       static_cast<std::size_t>(largest), target.locks_trusted));
}

// The inventory's -wal, opened, and its length now; nothing where there is none. One that must
// not be used stops the load, as at the open.
struct OpenWal {
  CheckedOpen file;
  sqlite3_int64 length = 0;
};
std::optional<OpenWal> open_wal(const InventoryFile& target, const Companions* seen = nullptr) {
  OpenWal wal{open_companion(target, "-wal", seen != nullptr ? &seen->wal : nullptr)};
  if (wal.file.gone()) {
    return std::nullopt;
  }
  if (!wal.file.opened()) {
    read_failed(target, wal.file.open_error != 0 ? wal.file.open_error : wal.file.status_error);
  }
  if (const auto refusal = companion_refusal("-wal", wal.file.status, target)) {
    throw stop(FailureKind::refused_file, {Doing::opening, {}}, target.path, *refusal);
  }
  read_exactly(target, wal.file.fd.get());
  wal.length = static_cast<sqlite3_int64>(companion_size_now(target, wal.file.fd.get()));
  return wal;
}

// The inventory's -wal as the storage holds it now, or nothing where there is none, read
// within the load's time and, with the file's `size`, within `largest` bytes; on CIFS as the
// look `seen` found it, where one was made just now.
std::optional<std::string> wal_now(Reading& reading, sqlite3_int64 largest,
                                   const Companions* seen) {
  const InventoryFile& target = reading.target;
  const auto wal = open_wal(target, seen);
  if (!wal) {
    return std::nullopt;
  }
  if (reading.size + wal->length > largest) {
    throw too_large(target, reading.size + wal->length, largest);
  }
  std::string bytes(static_cast<std::size_t>(wal->length), '\0');
  std::size_t have = 0;
  const auto into = [&](sqlite3_int64 at) {
    return reinterpret_cast<unsigned char*>(bytes.data()) + at;
  };
  const auto count = [&](sqlite3_int64 at, const unsigned char*, std::size_t n) {
    have = static_cast<std::size_t>(at) + n;
    return true;
  };
  // One cut short since holds what there is.
  reading.pass(wal->file.fd.get(), wal->length, into, count);
  bytes.resize(have);
  return bytes;
}

// Stops where SQLite would refuse the inventory with its -wal, whose commits are `commits`.
void refuse_unknown_version(const InventoryFile& target, const WalCommits& commits) {
  if (commits.unknown_version) {
    throw stop(FailureKind::refused_file, {Doing::opening, {}}, target.path,
               words::wal_version_unknown(words::companion_named("-wal", target.real_path + "-wal"),
                                          *commits.unknown_version, kWalVersion),
               SQLITE_CANTOPEN);
  }
}

// The commits of `wal`, the -wal beside `target`, or the stop where SQLite would refuse it.
WalCommits commits_of(const InventoryFile& target, std::string_view wal) {
  WalCommits commits = wal_commits(wal);
  refuse_unknown_version(target, commits);
  return commits;
}

// The -wal now and its commits, read as part of `reading`.
WalAsFound wal_found(Reading& reading, sqlite3_int64 largest, const Companions* seen) {
  WalAsFound wal{wal_now(reading, largest, seen).value_or(std::string()), {}};
  wal.commits = commits_of(reading.target, wal.bytes);
  return wal;
}

} // namespace

WalAsFound wal_as_found(const InventoryFile& target, std::chrono::steady_clock::time_point began,
                        std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest,
                        const Companions* seen) {
  Reading reading{target, began, deadline, static_cast<sqlite3_int64>(target.checked.st_size)};
  return wal_found(reading, largest, seen);
}

bool wal_holds_commits(const InventoryFile& target, std::chrono::steady_clock::time_point began,
                       std::chrono::steady_clock::time_point deadline) {
  const auto wal = open_wal(target);
  if (!wal) {
    return false;
  }
  Reading reading{target, began, deadline, static_cast<sqlite3_int64>(target.checked.st_size)};
  const int fd = wal->file.fd.get();
  std::string header(WalScan::kHeaderBytes, '\0');
  if (!reading.read_at(fd, 0, reinterpret_cast<unsigned char*>(header.data()), header.size())) {
    return false; // no header, no frames
  }
  WalScan scan(header);
  refuse_unknown_version(target, scan.commits());
  // A frame at a time, up to the first commit frame or the end of the valid frames.
  std::string frame(scan.frame_bytes(), '\0');
  for (auto at = static_cast<sqlite3_int64>(WalScan::kHeaderBytes);
       !frame.empty() && at + static_cast<sqlite3_int64>(frame.size()) <= wal->length &&
       reading.read_at(fd, at, reinterpret_cast<unsigned char*>(frame.data()), frame.size()) &&
       scan.take(frame, static_cast<std::size_t>(at));
       at += static_cast<sqlite3_int64>(frame.size())) {
    if (scan.commits().holds_commits()) {
      return true;
    }
  }
  return false;
}

CopyOutcome read_proven_copy(const InventoryFile& target,
                             std::chrono::steady_clock::time_point began,
                             std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest,
                             JournalWatch& journal, ProvenCopy& copy) {
  // The look at the file gave its size, then its header alone, from the storage itself, and then
  // what lay beside it: the look before the reading (rule 2).
  const auto size = static_cast<sqlite3_int64>(target.checked.st_size);
  if (size > largest) {
    throw too_large(target, size, largest);
  }
  Reading reading{target, began, deadline, size};
  const std::string& header = target.header;
  if (rollback_writer_present(target, journal, &target.companions)) {
    return CopyOutcome::writer_appeared;
  }
  // A WAL writer's commits wait in the -wal until a checkpoint copies them into the file: with
  // the -wal's commits the same before and after both readings of the file, they go on top.
  const WalAsFound wal = wal_found(reading, largest, &target.companions);
  const WalCommits& commits = wal.commits;
  sqlite3_free(copy.bytes);
  // One byte at least, so that an empty file has a buffer too.
  copy.bytes = static_cast<unsigned char*>(
      sqlite3_malloc64(static_cast<sqlite3_uint64>(std::max<sqlite3_int64>(size, 1))));
  copy.size = size;
  if (copy.bytes == nullptr) {
    throw stop(FailureKind::memory, {Doing::opening, {}}, target.path, words::memory_ran_out(),
               SQLITE_NOMEM);
  }
  const auto in_place = [&](sqlite3_int64 at) { return copy.bytes + at; };
  const auto keep = [](sqlite3_int64, const unsigned char*, std::size_t) { return true; };
  if (!reading.pass(in_place, keep)) {
    return CopyOutcome::changed;
  }
  reach(TestPoint::read_before_proof);
  const bool twice = read_twice(header, commits);
  if (twice) {
    // Rule 3: a second reading, byte for byte the same.
    forget_cached(target);
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min(kChunk, size)));
    const auto into_chunk = [&](sqlite3_int64) { return chunk.data(); };
    const auto same = [&](sqlite3_int64 at, const unsigned char* bytes, std::size_t n) {
      return std::memcmp(copy.bytes + at, bytes, n) == 0;
    };
    if (!reading.pass(into_chunk, same)) {
      return CopyOutcome::changed;
    }
  }
  // One look after the readings, before the header is read again: a writer whose commit ended
  // since changed the header first.
  const auto after = companions_listed(target);
  const Companions* seen = after ? &*after : nullptr;
  if (rollback_writer_present(target, journal, seen)) {
    return CopyOutcome::writer_appeared;
  }
  const std::string_view copied_header(
      reinterpret_cast<const char*>(copy.bytes),
      static_cast<std::size_t>(std::min<sqlite3_int64>(size, kDatabaseHeaderBytes)));
  if (!twice && (header_again(target) != header || copied_header != header)) {
    return CopyOutcome::changed; // rule 2: a commit wrote while the file was read
  }
  if (static_cast<sqlite3_int64>(size_now(target)) != size) {
    return CopyOutcome::changed;
  }
  // Frames of a transaction not yet committed may have come; a commit or a reset of the -wal
  // may have let a checkpoint write pages of another state into the file.
  if (wal_found(reading, largest, seen).committed() != wal.committed()) {
    return CopyOutcome::changed;
  }
  if (commits.holds_commits()) {
    const auto with_commits =
        static_cast<sqlite3_int64>(size_with_commits(commits, static_cast<std::size_t>(size)));
    if (with_commits > largest) {
      throw too_large(target, with_commits, largest);
    }
    if (with_commits != size) {
      auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(
          copy.bytes, static_cast<sqlite3_uint64>(std::max<sqlite3_int64>(with_commits, 1))));
      if (grown == nullptr) {
        throw stop(FailureKind::memory, {Doing::opening, {}}, target.path, words::memory_ran_out(),
                   SQLITE_NOMEM);
      }
      copy.bytes = grown;
      if (with_commits > size) {
        std::memset(copy.bytes + size, 0, static_cast<std::size_t>(with_commits - size));
      }
      copy.size = with_commits;
    }
    apply_wal_commits(commits, wal.bytes, copy.bytes);
  }
  const std::string_view state(
      reinterpret_cast<const char*>(copy.bytes),
      static_cast<std::size_t>(std::min<sqlite3_int64>(copy.size, kDatabaseHeaderBytes)));
  if (const auto short_by = shortfall(state, static_cast<std::uint64_t>(copy.size))) {
    throw incomplete(target.path, {Doing::opening, {}}, *short_by);
  }
  // With its commits in it, a WAL-mode file reads as a rollback one.
  if (is_wal_header(state)) {
    copy.bytes[18] = 1;
    copy.bytes[19] = 1;
  }
  return CopyOutcome::proven;
}

} // namespace varnel::detail
