#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace varnel::detail {

// The inventory file as one look found it, on a descriptor held open for the whole read. Its
// facts stay as found: a fresh look is a new InventoryFile.
struct InventoryFile {
  InventoryFile() = default;
  InventoryFile(const InventoryFile&) = delete;
  InventoryFile& operator=(const InventoryFile&) = delete;
  ~InventoryFile();

  std::string real_path;     // the path with every link resolved: SQLite's companions lie beside it
  std::string sqlite_name;   // the file as a URI of its real path, or the caller's own URI
  bool given_as_uri = false; // the caller's SQLite URI, handed to SQLite as it is: no checks
  int fd = -1;               // the checked file, -1 for a URI
  struct stat checked {};    // what fstat said of it
  struct stat folder {};     // what stat said of the folder that holds it
  std::string header;        // its database header: the first 100 bytes
  bool wal_mode = false;     // the header says WAL mode
  bool locks_trusted = true; // false on a FUSE mount, whose locks may not reach other writers
  bool wal_present = false;  // a -wal lies beside it, empty or not
  bool wal_has_commits = false;  // that -wal holds commits
  bool shm_present = false;      // a -shm lies beside it
  bool may_write_file = false;   // this user may write the file
  bool may_write_folder = false; // and its folder, where SQLite would make a -shm
};

// Looks at the file before SQLite does, on one descriptor opened without blocking: only a
// regular file is an inventory; a -journal, -wal or -shm beside it must be a regular file of
// one name that someone who may write the inventory could have made; an empty file with a
// -wal or -journal is refused. A path that begins with "file:" is an SQLite URI and goes to
// SQLite as it is.
std::unique_ptr<const InventoryFile> inspect_inventory_file(const std::string& path);

// How a load keeps one state of the file.
enum class SnapshotKind {
  locked,      // SQLite's locks keep it; watched for a change they cannot stop (cp, say)
  copy,        // a copy in memory, proven by its content: only the name is watched
  unlocked,    // read as SQLite needs it where locks cannot be trusted: proven as a copy is, by a
               // header the same before and after, and no writer's -journal or -wal beside it
  without_wal, // a WAL-mode file with no -wal, read in place as the rollback file it then is,
               // under SQLite's shared lock: a WAL writer writes into the file only from a -wal,
               // which that lock keeps from being removed, so no -wal after the read proves it
};

// What a load saw of the file once its snapshot began, to tell a change under it.
class SnapshotWatch {
public:
  // Until the snapshot begins any change since the look counts. An unlocked read's header is
  // taken here, from the storage itself, before anything else of the file is read.
  SnapshotWatch(const InventoryFile& file, SnapshotKind kind, const std::string& path);

  // Notes the file's state once the read's snapshot has begun; in rollback mode nothing may
  // change it from then on, since every writer must wait for the reader's lock. Stops when the
  // file at `path` is then shorter than its header says, or, read without its -wal, when a -wal
  // is there.
  void begin(bool wal_mode, const std::string& path);
  SnapshotKind kind() const { return kind_; }
  // The snapshot is released: writers may go on.
  void release() { compare_content_ = false; }

  // Stops unless the real path still names the checked file and, where the content is
  // compared, the file is as it was when the snapshot began (or, before that, when it was
  // looked at): a load is exact or no load.
  void confirm_unchanged(const std::string& path) const;

private:
  const InventoryFile& file_;
  SnapshotKind kind_;
  bool compare_content_;
  struct stat baseline_ {};
  std::string baseline_header_;
};

// Whether `error`, met on a file of a share (a FUSE mount), or `fd` of one, shows that the
// share's connection is gone: its mount no longer answers at all.
bool share_connection_lost(int error, int fd = -1);

// The folder that holds `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// "file:" and `path` with every byte outside letters, digits and "/._-~" percent-encoded, so
// that SQLite takes the URI's path as exactly those bytes.
std::string file_uri(std::string_view path);

} // namespace varnel::detail
