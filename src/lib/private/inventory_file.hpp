#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace varnel::detail {

// The inventory file as it was checked, and how to open it so that reading it leaves it and
// its folder as they were.
class OpenTarget {
public:
  OpenTarget() = default;
  OpenTarget(const OpenTarget&) = delete;
  OpenTarget& operator=(const OpenTarget&) = delete;
  ~OpenTarget();

  std::string sqlite_name; // the name handed to sqlite3_open_v2, a URI when it needs options
  bool had_wal = false;    // a -wal file was there before the open: never checkpoint it
  bool immutable = false;  // read-only media: nothing may change while it is read
  bool read_only_media = false;
  bool no_new_companions = false; // this user may not write the file or its folder
  int fd = -1;                    // the checked file, held open for the whole read; -1 if none
  struct stat checked {};         // what fstat said of it
  std::string companions; // on read-only media: the companions' sizes and times when checked
};

// Looks at the file before SQLite does, on one descriptor opened without blocking: only a
// regular file is an inventory; a -journal, -wal or -shm beside it must belong to someone who
// may write the inventory; a hot journal must not claim a database larger than it and the
// file can explain; an empty file with a -wal or -journal is refused; and a WAL-mode file
// whose companions this user would have to make is opened immutable on read-only media and
// refused elsewhere. A path that begins with "file:" is an SQLite URI and goes to SQLite as
// it is.
void inspect_inventory_file(const std::string& path, OpenTarget& target);

// The descriptors this process has open.
std::set<int> open_descriptors();

// Stops unless SQLite's newly opened descriptor (one not in `before`) is the checked file.
void confirm_opened(const std::string& path, const OpenTarget& target, const std::set<int>& before);

// Stops unless `path` still names the checked file, and, when it was opened immutable, unless
// the file and its companions are as they were: a load is exact or no load. After a failure,
// any change on read-only media counts too, since a writer elsewhere is then the likely cause.
void confirm_unchanged(const std::string& path, const OpenTarget& target, bool after_failure);

// Whether user `uid` may have made a companion of a file with status `file`: its owner, root,
// or, when the file is group-writable, a member of its group.
bool may_have_written(uid_t uid, const struct stat& file);

// Whether `header`, the first bytes of a file, is an SQLite database header in WAL mode: the
// magic text, then bytes 18 and 19 (the write and read format versions) both 2.
bool is_wal_header(std::string_view header);

// The folder that holds `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// "file:" and `path` with every byte outside letters, digits and "/._-~" percent-encoded, so
// that SQLite takes the URI's path as exactly those bytes.
std::string file_uri(std::string_view path);

} // namespace varnel::detail
