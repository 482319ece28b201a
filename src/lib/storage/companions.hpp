#pragma once

// The files SQLite keeps beside an inventory (-journal, -wal, -shm): how they are looked at, and
// which ones the reader refuses.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "storage/checked_open.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace varnel::detail {

struct InventoryFile;

// A file SQLite keeps beside an inventory, as lstat found it.
struct Companion {
  const char* suffix;
  bool present = false;    // there, with a name left
  bool unreadable = false; // lstat failed for another reason than its absence
  struct stat status {};
};

struct Companions {
  Companion journal{"-journal"};
  Companion wal{"-wal"};
  Companion shm{"-shm"};
};

// The file with `suffix` beside the inventory at `real_path`, as it is now.
Companion look_at_companion(const std::string& real_path, const char* suffix);
// All three, as they are now.
Companions look_at_companions(const InventoryFile& file);
// The file with `suffix` beside the checked inventory, opened as every file of the reader is,
// its name looked up anew on a share.
CheckedOpen open_companion(const InventoryFile& file, const char* suffix);

// Whether a rollback writer is at work on the inventory: a -journal in use beside it, or one that
// cannot be looked at.
bool rollback_writer_present(const InventoryFile& file);

// Whether a -wal lies beside the inventory now, or one that cannot be looked at.
bool wal_beside(const InventoryFile& file);

// Why SQLite must not use `companion`, a file beside the inventory with the given suffix, if
// it must not: it is no regular file, has more than one name, or belongs to someone who may
// not write the inventory and was not placed by one who may replace it.
std::optional<std::string> companion_refusal(std::string_view suffix, const struct stat& companion,
                                             const InventoryFile& file);

} // namespace varnel::detail
