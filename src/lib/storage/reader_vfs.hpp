#pragma once

// The reader's SQLite file layer: SQLite's own, made to open checked files only and write none.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/inventory_error.hpp"
#include "storage/inventory_file.hpp"
#include "storage/pages_in_place.hpp"

#include <chrono>
#include <string>
#include <sys/stat.h>

namespace varnel::detail {

// What the reader's VFS needs of the connection it serves.
struct VfsSession {
  const InventoryFile* file = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool* deadline_met = nullptr; // set once a wait met the deadline
  std::string refusal;          // why a file was not opened, empty if none was refused
  FailureKind refusal_cause = FailureKind::refused_file;
  bool companion_went_away = false; // a -journal or -wal was gone when SQLite opened it
  bool wal_as_rollback = false;     // the inventory's WAL-mode header is read as rollback's
  PagesInPlace* pages = nullptr;    // for a read without locks: the -wal's commits on top
  bool opening_main = false;        // while SQLite's own open of the inventory runs
  bool main_opened = false;         // whether that open returned a descriptor
  int main_open_error = 0;          // else the error it, or the look at what it opened, met
  struct stat main_status {};       // what fstat said of the descriptor it returned
};

// The session that the reader's VFS serves on this thread, or none.
void set_vfs_session(VfsSession* session);

// Serves `session` on this thread for the life of the binding.
class VfsSessionBinding {
public:
  explicit VfsSessionBinding(VfsSession* session) { set_vfs_session(session); }
  ~VfsSessionBinding() { set_vfs_session(nullptr); }
  VfsSessionBinding(const VfsSessionBinding&) = delete;
  VfsSessionBinding& operator=(const VfsSessionBinding&) = delete;
};

// SQLite's own VFS, except that:
// - a -journal or -wal is opened once, as every file of the reader is (checked_open.hpp),
//   checked to be a regular file of one name made by someone who may write the inventory, and
//   then read through that same descriptor, never written;
// - no open of SQLite's blocks, so a named pipe swapped in for the inventory cannot hold it;
// - the inventory SQLite opened must be the checked file, as the descriptor its own open
//   returned shows; without such an open it is not read. Its path is taken as checked, every
//   link resolved, and a link SQLite's open meets there took the file's place;
// - where the session asks, the inventory's header reads as rollback mode's, so that SQLite
//   reads a WAL-mode file with no -wal in place, under its shared lock, and makes no -wal or
//   -shm; and, for a read without locks, the file reads with its -wal's commits on top
//   (PagesInPlace), while SQLite itself sees no -wal;
// - it deletes no file, so neither a journal nor a -wal can be thrown away;
// - its waits end at the deadline, SQLite's retries for a WAL read lock included.
// Null if it cannot be registered.
const char* reader_vfs();

} // namespace varnel::detail
