#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <string>
#include <string_view>

namespace varnel::detail {

// How to open an inventory file so that reading it leaves it and its folder as they were.
struct OpenTarget {
  std::string sqlite_name; // the name handed to sqlite3_open_v2, a URI when immutable
  bool had_wal = false;    // a -wal file was there before the open: never checkpoint it
};

// Looks at the file before SQLite does: only a regular file is an inventory, and a WAL-mode
// file that this user may not write is opened immutable on read-only media and refused
// elsewhere, since SQLite would leave -wal and -shm files of this user beside it. A path that
// begins with "file:" is an SQLite URI and goes to SQLite as it is.
OpenTarget inspect_inventory_file(const std::string& path);

// Whether `header`, the first bytes of a file, is an SQLite database header in WAL mode: the
// magic text, then bytes 18 and 19 (the write and read format versions) both 2.
bool is_wal_header(std::string_view header);

// The folder that holds `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// "file:" and `path` with every byte outside letters, digits and "/._-~" percent-encoded, so
// that SQLite takes the URI's path as exactly those bytes.
std::string file_uri(std::string_view path);

} // namespace varnel::detail
