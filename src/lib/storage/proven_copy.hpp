#pragma once

// A whole inventory read into memory without locks, kept only once proven one committed state.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "storage/companions.hpp"
#include "storage/database_header.hpp"
#include "storage/inventory_file.hpp"
#include "storage/wal_frames.hpp"

#include <chrono>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace varnel::detail {

// The whole inventory in memory, allocated by SQLite, as one committed state of the file.
struct ProvenCopy {
  ProvenCopy() = default;
  ProvenCopy(const ProvenCopy&) = delete;
  ProvenCopy& operator=(const ProvenCopy&) = delete;
  ~ProvenCopy() { sqlite3_free(bytes); }
  // Hands the bytes over, to sqlite3_deserialize, which frees them.
  unsigned char* release() {
    unsigned char* taken = bytes;
    bytes = nullptr;
    return taken;
  }

  unsigned char* bytes = nullptr;
  sqlite3_int64 size = 0;
};

enum class CopyOutcome {
  proven,          // `copy` holds one committed state
  changed,         // the file changed while it was read: look at it again
  writer_appeared, // a writer's -journal came: look at it again
};

// Reads the checked inventory whole, with the committed frames of its -wal on top, and keeps
// the reading when it is proven one committed state by the snapshot rules (snapshot.hpp): for
// a rollback file the header and size the same before and after with no -journal in use
// beside it; for a WAL-mode file, or one with commits in its -wal, two readings the same byte
// for byte and the -wal's commits the same before and after. No lock is taken and nothing is
// written. The copy is marked as a rollback file: with its commits in it, it holds every one.
// The -journal is looked at as `journal` says. Stops on a read error, at the deadline (saying
// how much was read since `began`), when the file, or the file with its -wal, is larger than
// `largest`, or when it is shorter than its header says.
CopyOutcome read_proven_copy(const InventoryFile& target,
                             std::chrono::steady_clock::time_point began,
                             std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest,
                             JournalWatch& journal, ProvenCopy& copy);

// The -wal beside the checked inventory as the storage holds it now, and its commits.
struct WalAsFound {
  std::string bytes; // empty where there is none
  WalCommits commits;

  // Its bytes up to the end of its last commit: where these are the same, so are its commits.
  std::string_view committed() const {
    return std::string_view(bytes).substr(0, commits.committed_bytes);
  }
};

// Reads the -wal whole, within the load's time and, with the file, within `largest` bytes.
// Stops where it must not be used, or where SQLite would refuse the inventory with it.
// On CIFS the -wal is looked at as `seen` found it, where a look was made just now.
WalAsFound wal_as_found(const InventoryFile& target, std::chrono::steady_clock::time_point began,
                        std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest,
                        const Companions* seen = nullptr);

// Rule 3 of snapshot.hpp: whether what a read without locks takes of a file with `header`, whose
// -wal holds `commits`, is read twice.
inline bool read_twice(std::string_view header, const WalCommits& commits) {
  return is_wal_header(header) || commits.holds_commits();
}

// Whether the -wal beside the checked inventory holds a commit, read only as far as the first
// commit frame shows, within the load's time and however large. Stops as wal_as_found() does.
bool wal_holds_commits(const InventoryFile& target, std::chrono::steady_clock::time_point began,
                       std::chrono::steady_clock::time_point deadline);

} // namespace varnel::detail
