#include "storage/companions.hpp"

#include "base/stop_words.hpp"
#include "base/test_points.hpp"
#include "storage/checked_open.hpp"
#include "storage/file_kind.hpp"
#include "storage/fresh_look.hpp"
#include "storage/inventory_file.hpp"
#include "storage/write_access.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <unistd.h>

namespace varnel::detail {
namespace {

// The first bytes of a rollback journal that a writer is using or left behind; a journal kept
// after its commit (journal_mode=PERSIST or TRUNCATE) has them zeroed or is empty.
constexpr std::array<unsigned char, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9,
                                                        0x20, 0xa1, 0x63, 0xd7};

// Whether the -journal open on `fd` begins with the magic of one a writer is using.
bool magic_at_start(const InventoryFile& file, int fd) {
  // A mount may keep the size and the bytes of an earlier journal of the same name, and read
  // nothing past the size it kept.
  read_exactly(file, fd);
  if (companion_size_now(file, fd) < kJournalMagic.size()) {
    return false;
  }
  std::array<unsigned char, kJournalMagic.size()> head{};
  const ssize_t got = pread(fd, head.data(), head.size(), 0);
  return got == static_cast<ssize_t>(head.size()) && head == kJournalMagic;
}

bool journal_in_use(const InventoryFile& file, JournalWatch& watch, const Companion* seen) {
  Companion journal{"-journal"};
  const auto opened_in_use = [&] {
    const CheckedOpen opened = open_companion(file, "-journal", file.on_cifs ? &journal : nullptr);
    if (!file.on_cifs) {
      reach(TestPoint::journal_looked_at);
    }
    if (opened.gone()) {
      return false;
    }
    return !opened.opened() || magic_at_start(file, opened.fd.get());
  };
  if (!file.on_cifs) {
    return opened_in_use();
  }
  journal = seen != nullptr ? *seen : look_at_companion(file, "-journal");
  reach(TestPoint::journal_looked_at);
  if (journal.unreadable) {
    return true; // one that cannot be looked at counts as in use
  }
  // Empty, as journal_mode=TRUNCATE keeps it after a commit, or just made: no page in it yet.
  if (!journal.present || journal.status.st_size < static_cast<off_t>(kJournalMagic.size())) {
    return false;
  }
  return watch.in_use(journal.status, opened_in_use);
}

// Whether `companion` was placed beside the inventory by someone who could replace the inventory
// itself, and so gains nothing by it: anyone who may create a file in a folder that is neither
// sticky nor writable by everyone may also rename another file over the inventory. The file's
// owner may yet have named him to read the inventory only.
bool placed_by_one_who_may_replace_it(const struct stat& companion, const struct stat& folder,
                                      const InventoryFile& file) {
  return (folder.st_mode & (S_ISVTX | S_IWOTH)) == 0 &&
         !named_read_only(file.fd.get(), companion.st_uid);
}

} // namespace

std::chrono::milliseconds JournalWatch::settling_left() const {
  if (!seen_ || looks_ < 2) {
    return {};
  }
  const auto left = first_seen_ + kJournalSettles - std::chrono::steady_clock::now();
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds{0});
}

bool JournalWatch::same_as_seen(const struct stat& status) const {
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return seen_ && seen_->st_dev == status.st_dev && seen_->st_ino == status.st_ino &&
         seen_->st_size == status.st_size && same_time(seen_->st_mtim, status.st_mtim) &&
         same_time(seen_->st_ctim, status.st_ctim);
}

namespace {

// The companion with `suffix`, where `listed` holds the names a listing of the folder showed
// just now, if one was made.
Companion look_at(const InventoryFile& file, const char* suffix,
                  const std::optional<std::set<std::string>>& listed) {
  Companion companion{suffix};
  const std::string path = file.real_path + suffix;
  if (listed && listed->count(path.substr(path.rfind('/') + 1)) == 0) {
    return companion; // absent
  }
  const int error = status_by_name(file, path, companion.status, listed.has_value());
  companion.present = error == 0 && !no_name_left(companion.status);
  companion.unreadable = error != 0 && error != ENOENT;
  return companion;
}

} // namespace

Companion look_at_companion(const InventoryFile& file, const char* suffix) {
  folder_now(file);
  return look_at(file, suffix, names_now(file));
}

Companions look_at_companions(const InventoryFile& file) {
  folder_now(file);
  const auto listed = names_now(file);
  return {look_at(file, "-journal", listed), look_at(file, "-wal", listed),
          look_at(file, "-shm", listed)};
}

std::optional<Companions> companions_listed(const InventoryFile& file) {
  if (!file.on_cifs) {
    return std::nullopt;
  }
  return look_at_companions(file);
}

CheckedOpen open_companion(const InventoryFile& file, const char* suffix, const Companion* seen) {
  folder_now(file);
  if (file.on_cifs) {
    // The open's own lookup would take a name the client kept as absent for its answer.
    const Companion looked = seen != nullptr ? *seen : look_at_companion(file, suffix);
    if (!looked.present && !looked.unreadable) {
      CheckedOpen absent;
      absent.open_error = ENOENT;
      return absent;
    }
  }
  CheckedOpen opened = open_checked(file.real_path + suffix);
  if (opened.fd.open()) {
    let_go_at_close(file, opened.fd.get());
  }
  return opened;
}

bool rollback_writer_present(const InventoryFile& file, JournalWatch& watch,
                             const Companions* seen) {
  return journal_in_use(file, watch, seen != nullptr ? &seen->journal : nullptr);
}

bool wal_beside(const InventoryFile& file) {
  const Companion wal = look_at_companion(file, "-wal");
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
  struct stat folder {};
  if (folder_status(file, folder) != 0) {
    return words::folder_status_unreadable();
  }
  if (!may_write(file.fd.get(), file.checked, companion.st_uid, writer_groups(companion, folder)) &&
      !placed_by_one_who_may_replace_it(companion, folder, file)) {
    const passwd* owner = getpwuid(companion.st_uid);
    return words::companion_foreign_owner(named, owner ? owner->pw_name : nullptr,
                                          companion.st_uid);
  }
  return std::nullopt;
}

} // namespace varnel::detail
