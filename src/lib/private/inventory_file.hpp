#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <string>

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

} // namespace varnel::detail
