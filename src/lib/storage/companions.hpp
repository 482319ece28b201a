#pragma once

// The files SQLite keeps beside an inventory (-journal, -wal, -shm): how they are looked at, and
// which ones the reader refuses.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "storage/checked_open.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace varnel::detail {

struct InventoryFile;

// A file SQLite keeps beside an inventory, as a look by its name found it.
struct Companion {
  const char* suffix;
  bool present = false;    // there, with a name left
  bool unreadable = false; // the look failed for another reason than its absence
  struct stat status {};
};

struct Companions {
  Companion journal{"-journal"};
  Companion wal{"-wal"};
  Companion shm{"-shm"};
};

// The file with `suffix` beside the checked inventory, as it is now, looked at by name only: on
// CIFS through a listing of the folder, for which the server opens no file.
Companion look_at_companion(const InventoryFile& file, const char* suffix);
// All three, as they are now.
Companions look_at_companions(const InventoryFile& file);
// On CIFS all three, as one listing of the folder shows them now: the look before or after a
// reading, where a look at each by name would list the folder again. Nothing elsewhere, where
// each is looked at by name as it is opened.
std::optional<Companions> companions_listed(const InventoryFile& file);
// The file with `suffix` beside the checked inventory, opened as every file of the reader is,
// its name looked up anew on a share (on CIFS by a look at the folder's listing, which finds it
// absent without opening it, or by `seen`, where the caller just made that look); its close
// reaches the server at once (let_go_at_close).
CheckedOpen open_companion(const InventoryFile& file, const char* suffix,
                           const Companion* seen = nullptr);

// What one load saw of the -journal on an SMB share, where it may not open one that its writer
// may delete at that moment: the server keeps the name of a file deleted while another client
// has it open, and the writer's next -journal cannot be made. A -journal its writer keeps (after
// a commit in journal_mode=PERSIST, or in the middle of a long change) stays the same; one a
// writer at work makes and deletes for each change never does for long.
class JournalWatch {
public:
  // Whether the -journal found with `status` is one a writer is using: once it stayed the same
  // for kJournalSettles, as its first bytes read with `read_magic` say at every look; till then,
  // in use.
  template <typename ReadMagic> bool in_use(const struct stat& status, ReadMagic&& read_magic) {
    const auto now = std::chrono::steady_clock::now();
    if (!same_as_seen(status)) {
      seen_ = status;
      first_seen_ = now;
      looks_ = 0;
    }
    ++looks_;
    return now - first_seen_ < kJournalSettles || read_magic();
  }
  // How long the load may wait before it looks again: till a -journal seen the same twice has
  // settled, or nothing.
  std::chrono::milliseconds settling_left() const;

  static constexpr std::chrono::milliseconds kJournalSettles{500};

private:
  bool same_as_seen(const struct stat& status) const;

  std::optional<struct stat> seen_;
  std::chrono::steady_clock::time_point first_seen_;
  int looks_ = 0;
};

// Whether a rollback writer is at work on the inventory: a -journal in use beside it, or one that
// cannot be looked at. On an SMB share a -journal is looked at by name only, as `watch` says, and
// by the look `seen` where one was made just now (companions_listed).
bool rollback_writer_present(const InventoryFile& file, JournalWatch& watch,
                             const Companions* seen = nullptr);

// Whether a -wal lies beside the inventory now, or one that cannot be looked at.
bool wal_beside(const InventoryFile& file);

// Why SQLite must not use `companion`, a file beside the inventory with the given suffix, if
// it must not: it is no regular file, has more than one name, or belongs to someone who may
// not write the inventory and was not placed by one who may replace it.
std::optional<std::string> companion_refusal(std::string_view suffix, const struct stat& companion,
                                             const InventoryFile& file);

} // namespace varnel::detail
