#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace varnel::detail {

// The inventory file as it was checked, and how to open it so that reading it leaves it and
// its folder as they were.
class OpenTarget {
public:
  OpenTarget() = default;
  OpenTarget(const OpenTarget&) = delete;
  OpenTarget& operator=(const OpenTarget&) = delete;
  ~OpenTarget();
  // Back to nothing checked, for a fresh look at the file.
  void reset();

  std::string real_path;     // the path with every link resolved: SQLite's companions lie beside it
  std::string sqlite_name;   // the name handed to sqlite3_open_v2, a URI when it needs options
  bool locks_trusted = true; // false on a FUSE mount, whose locks may not reach other writers
  bool read_copy = false;    // read as a copy proven by its content, without SQLite's locks
  int fd = -1;               // the checked file, held open for the whole read; -1 if none
  struct stat checked {};    // what fstat said of it
  struct stat folder {};     // what stat said of the folder that holds it
  struct stat baseline {};   // what fstat said once the read's snapshot began
  std::string baseline_header;  // the database header then, which every commit changes
  bool compare_content = false; // whether a change of size or times since `baseline` counts
};

// Looks at the file before SQLite does, on one descriptor opened without blocking: only a
// regular file is an inventory; a -journal, -wal or -shm beside it must be a regular file of
// one name that someone who may write the inventory could have made; an empty file with a
// -wal or -journal is refused. A file on a FUSE mount (GVFS's smb:// folders, sshfs), whose
// locks may not reach the other programs that write it, is read as a proven copy, and refused
// while a -wal shows a WAL writer at work; so is, anywhere, a WAL-mode file without its -wal,
// which holds every committed change itself. A WAL-mode file whose -shm this user would have
// to make is refused. A path that begins with "file:" is an SQLite URI and goes to SQLite as it
// is.
void inspect_inventory_file(const std::string& path, OpenTarget& target);

// Notes the file's state once the read's snapshot has begun; in rollback mode nothing may
// change it from then on, since every writer must wait for the reader's lock.
void note_snapshot(OpenTarget& target, bool wal_mode);

// Stops unless the real path still names the checked file and, where the content is compared,
// the file is as it was when the snapshot began (or, before that, when it was checked): a
// load is exact or no load.
void confirm_unchanged(const std::string& path, const OpenTarget& target);

// Why SQLite must not use `companion`, a file beside the inventory with the given suffix, if
// it must not: it is no regular file, has more than one name, or belongs to someone who may
// not write the inventory.
std::optional<std::string> companion_refusal(const std::string& path, std::string_view suffix,
                                             const struct stat& companion,
                                             const OpenTarget& target);

// Whether user `uid`, holding `groups`, may write the file open on `file_fd` whose status is
// `file`, as the kernel decides it: root may; then the file's ACL (or its mode, which is its ACL
// when it has none) in POSIX.1e order: the owner entry, a named user entry, the group class
// (owning group and named groups, masked), other.
bool may_write(int file_fd, const struct stat& file, uid_t uid, const std::vector<gid_t>& groups);

// The groups the owner of `companion` is known to hold: those the user database lists for him,
// and the companion's own group, which its writer ran with, unless a setgid folder (status
// `folder`) gave it the folder's group.
std::vector<gid_t> writer_groups(const struct stat& companion, const struct stat& folder);

// Whether the owner of `companion` may write the inventory, holding the groups known of him.
bool may_have_written(const struct stat& companion, const OpenTarget& target);

// Whether `header`, the first bytes of a file, is an SQLite database header in WAL mode: the
// magic text, then bytes 18 and 19 (the write and read format versions) both 2.
bool is_wal_header(std::string_view header);

// The folder that holds `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// "file:" and `path` with every byte outside letters, digits and "/._-~" percent-encoded, so
// that SQLite takes the URI's path as exactly those bytes.
std::string file_uri(std::string_view path);

} // namespace varnel::detail
