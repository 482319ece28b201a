#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "storage/inventory_file.hpp"

#include <chrono>
#include <sqlite3.h>
#include <string>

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
  writer_appeared, // a writer's -journal or -wal came: look at it again
};

// Reads the checked inventory whole and keeps the reading when it is proven to be one committed
// state: no writer's -journal (or, where locks are unreliable, -wal) lay beside it before or
// after, the file's header is the same before, in and after the reading, and its size stayed.
// A rollback commit writes the header first and keeps its -journal until its last page is
// written, so a commit that wrote any page read shows; a WAL-mode file, whose writers
// checkpoint pages without either, is read twice and kept when both readings are the same byte
// for byte. No lock is taken and nothing is written. A WAL-mode copy is marked as a rollback
// one: without its -wal, the file holds every commit itself. Stops on a read error, at the
// deadline (saying how much was read since `began`), when the file, or the file with its -wal,
// is larger than `largest`, or when it is shorter than its header says.
CopyOutcome read_proven_copy(const std::string& path, const InventoryFile& target,
                             std::chrono::steady_clock::time_point began,
                             std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest,
                             ProvenCopy& copy);

} // namespace varnel::detail
