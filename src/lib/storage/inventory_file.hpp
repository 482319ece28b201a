#pragma once

// The inventory file as one look found it: its facts, on a descriptor held for the whole read.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "storage/checked_open.hpp"
#include "storage/companions.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace varnel::detail {

// The facts stay as found: a fresh look is a new InventoryFile.
struct InventoryFile {
  std::string path;          // as the caller gave it, and as every stop shows it
  std::string real_path;     // the path with every link resolved: SQLite's companions lie beside it
  std::string sqlite_name;   // the file as a URI of its real path, or the caller's own URI
  bool given_as_uri = false; // the caller's SQLite URI, handed to SQLite as it is: no checks
  Descriptor fd;             // the checked file; none for a URI
  struct stat checked {};    // what fstat said of it
  // What stat said of the folder that holds it; on CIFS, where that asks the server, only where
  // a file lay beside it (folder_status).
  std::optional<struct stat> folder;
  std::string header;        // its database header, the first 100 bytes, from the storage itself
  Companions companions;     // what lay beside it, looked at after its header was read
  bool wal_mode = false;     // the header says WAL mode
  bool locks_trusted = true; // on local storage only; a share's locks may not reach its writers
  bool on_cifs = false; // a CIFS mount, which keeps closed files' handles and absent names a while
  bool wal_present = false; // a -wal lies beside it, empty or not, or one that cannot be looked at
  bool shm_present = false; // a -shm lies beside it
  bool may_write_file = false;   // this user may write the file
  bool may_write_folder = false; // and its folder, where SQLite would make a -shm
};

// Looks at the file before SQLite does, opened as every file of the reader is: only a regular
// file is an inventory; a -journal, -wal or -shm beside it must be a regular file of one name
// that someone who may write the inventory could have made; an empty file with a -wal or
// -journal is refused. A path that begins with "file:" is an SQLite URI and goes to SQLite as
// it is.
std::unique_ptr<const InventoryFile> inspect_inventory_file(const std::string& path);

// The error with which the share that `file` lies on no longer answers, as a mount whose
// connection is gone does; 0 where it answers, or where it is no share (a FUSE mount).
int share_unanswered(const InventoryFile& file);

// Whether `error`, met on a file, or on `file` where given, shows that the connection to the
// share it lies on is gone.
bool share_connection_lost(int error, const InventoryFile* file = nullptr);

// What stat says of the folder that holds the checked file, into `status`: as the look found it,
// or now. 0, or the errno of the look.
int folder_status(const InventoryFile& file, struct stat& status);

// The folder that holds `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// "file:" and `path` with every byte outside letters, digits and "/._-~" percent-encoded, so
// that SQLite takes the URI's path as exactly those bytes.
std::string file_uri(std::string_view path);

} // namespace varnel::detail
