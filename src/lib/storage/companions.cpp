#include "storage/companions.hpp"

#include "base/stop_words.hpp"
#include "storage/checked_open.hpp"
#include "storage/file_kind.hpp"
#include "storage/fresh_look.hpp"
#include "storage/inventory_file.hpp"
#include "storage/write_access.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <pwd.h>
#include <unistd.h>

namespace varnel::detail {
namespace {

// The first bytes of a rollback journal that a writer is using or left behind; a journal kept
// after its commit (journal_mode=PERSIST or TRUNCATE) has them zeroed or is empty.
constexpr std::array<unsigned char, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9,
                                                        0x20, 0xa1, 0x63, 0xd7};

bool journal_in_use(const InventoryFile& file) {
  const CheckedOpen opened = open_companion(file, "-journal");
  if (opened.gone()) {
    return false;
  }
  if (!opened.opened()) {
    return true; // one that cannot be looked at counts as in use
  }
  // A mount may keep the size and the bytes of an earlier journal of the same name, and read
  // nothing past the size it kept.
  read_exactly(file, opened.fd.get());
  if (companion_size_now(file, opened.fd.get()) < kJournalMagic.size()) {
    return false;
  }
  std::array<unsigned char, kJournalMagic.size()> head{};
  const ssize_t got = pread(opened.fd.get(), head.data(), head.size(), 0);
  return got == static_cast<ssize_t>(head.size()) && head == kJournalMagic;
}

// Whether `companion` was placed beside the inventory by someone who could replace the inventory
// itself, and so gains nothing by it: anyone who may create a file in a folder that is neither
// sticky nor writable by everyone may also rename another file over the inventory. The file's
// owner may yet have named him to read the inventory only.
bool placed_by_one_who_may_replace_it(const struct stat& companion, const InventoryFile& file) {
  return (file.folder.st_mode & (S_ISVTX | S_IWOTH)) == 0 &&
         !named_read_only(file.fd.get(), companion.st_uid);
}

// Looks once more at the companions found absent, where the mount may have kept that they were.
void look_again_where_absent(const InventoryFile& file, std::initializer_list<Companion*> found) {
  const auto absent = [](const Companion* c) { return !c->present && !c->unreadable; };
  if (std::any_of(found.begin(), found.end(), absent) && absent_names_dropped(file)) {
    for (Companion* c : found) {
      if (absent(c)) {
        *c = look_at_companion(file.real_path, c->suffix);
      }
    }
  }
}

} // namespace

Companion look_at_companion(const std::string& real_path, const char* suffix) {
  Companion companion{suffix};
  const bool seen = lstat((real_path + suffix).c_str(), &companion.status) == 0;
  companion.present = seen && !no_name_left(companion.status);
  companion.unreadable = !seen && errno != ENOENT;
  return companion;
}

Companions look_at_companions(const InventoryFile& file) {
  folder_now(file);
  Companions found{look_at_companion(file.real_path, "-journal"),
                   look_at_companion(file.real_path, "-wal"),
                   look_at_companion(file.real_path, "-shm")};
  look_again_where_absent(file, {&found.journal, &found.wal, &found.shm});
  return found;
}

CheckedOpen open_companion(const InventoryFile& file, const char* suffix) {
  folder_now(file);
  CheckedOpen opened = open_checked(file.real_path + suffix);
  if (opened.open_error == ENOENT && absent_names_dropped(file)) {
    opened = open_checked(file.real_path + suffix);
  }
  return opened;
}

bool rollback_writer_present(const InventoryFile& file) {
  return journal_in_use(file);
}

bool wal_beside(const InventoryFile& file) {
  folder_now(file);
  Companion wal = look_at_companion(file.real_path, "-wal");
  look_again_where_absent(file, {&wal});
  return wal.present || wal.unreadable;
}

std::optional<std::string> companion_refusal(std::string_view suffix, const struct stat& companion,
                                             const InventoryFile& file) {
  const std::string named = words::companion_named(suffix, file.real_path + std::string(suffix));
  if (!S_ISREG(companion.st_mode)) {
    return words::companion_not_regular(named, file_kind(companion.st_mode));
  }
  if (companion.st_nlink != 1) {
    return words::companion_hard_links(named, companion.st_nlink);
  }
  if (!may_write(file.fd.get(), file.checked, companion.st_uid,
                 writer_groups(companion, file.folder)) &&
      !placed_by_one_who_may_replace_it(companion, file)) {
    const passwd* owner = getpwuid(companion.st_uid);
    return words::companion_foreign_owner(named, owner ? owner->pw_name : nullptr,
                                          companion.st_uid);
  }
  return std::nullopt;
}

} // namespace varnel::detail
