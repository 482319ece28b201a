#include "inventory_file.hpp"

#include "diagnostic_text.hpp"
#include "inventory.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h> // ST_RDONLY
#include <unistd.h>

namespace varnel::detail {
namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISFIFO(mode)) {
    return "a named pipe";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a regular file";
}

std::string owner_name(uid_t uid) {
  if (const passwd* user = getpwuid(uid)) {
    return std::string("'") + shown(user->pw_name) + "'";
  }
  return "with id " + std::to_string(uid);
}

// The files SQLite keeps beside an inventory, as lstat found them.
struct Companion {
  const char* suffix;
  bool present = false;
  struct stat status {};
};
using Companions = std::array<Companion, 3>;

Companions look_at_companions(const std::string& path) {
  Companions companions{{{"-journal"}, {"-wal"}, {"-shm"}}};
  for (Companion& companion : companions) {
    companion.present = lstat((path + companion.suffix).c_str(), &companion.status) == 0;
  }
  return companions;
}

// Which companions there are, with their inodes, sizes and times: for telling later whether
// any of them changed.
std::string fingerprint(const Companions& companions) {
  std::string state;
  for (const Companion& c : companions) {
    if (c.present) {
      state += std::string(c.suffix) + ":" + std::to_string(c.status.st_ino) + "," +
               std::to_string(c.status.st_size) + "," + std::to_string(c.status.st_mtim.tv_sec) +
               "." + std::to_string(c.status.st_mtim.tv_nsec) + ";";
    }
  }
  return state;
}

std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// The database size that the header of the rollback journal at `journal` says the file had
// before the interrupted change, if it says one.
std::optional<std::uint64_t> journal_claimed_size(const std::string& journal) {
  const int fd = open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::array<unsigned char, 28> header{};
  const ssize_t got = pread(fd, header.data(), header.size(), 0);
  close(fd);
  constexpr std::array<unsigned char, 8> kMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  if (got != static_cast<ssize_t>(header.size()) ||
      !std::equal(kMagic.begin(), kMagic.end(), header.begin())) {
    return std::nullopt; // not hot: SQLite ignores it
  }
  // Bytes 16-19: pages before the change; 24-27: the page size.
  return std::uint64_t{big_endian(&header[16])} * big_endian(&header[24]);
}

// Stops unless every companion file beside `path` is a regular file that someone who may
// write the inventory could have made, and a hot journal fits the file it would roll back.
void check_companions(const std::string& path, const struct stat& file,
                      const Companions& companions) {
  for (const Companion& c : companions) {
    if (!c.present) {
      continue;
    }
    const std::string suffix = c.suffix;
    const std::string companion = path + suffix;
    if (!S_ISREG(c.status.st_mode)) {
      throw open_failure(path, "its " + suffix + " file '" + shown_path(companion) + "' is " +
                                   file_kind(c.status.st_mode) + ", not a regular file");
    }
    if (!may_have_written(c.status.st_uid, file)) {
      throw open_failure(path, "its " + suffix + " file '" + shown_path(companion) +
                                   "' belongs to the user " + owner_name(c.status.st_uid) +
                                   ", who may not write the inventory; SQLite would take it "
                                   "for its own and change the inventory by it. Its owner may "
                                   "remove it");
    }
    if (suffix == "-journal") {
      const auto claimed = journal_claimed_size(companion);
      const auto explained =
          static_cast<std::uint64_t>(file.st_size) + static_cast<std::uint64_t>(c.status.st_size);
      if (claimed && *claimed > explained) {
        throw open_failure(path, "its -journal file '" + shown_path(companion) +
                                     "' claims a database of " + std::to_string(*claimed) +
                                     " bytes, more than it and the inventory hold; rolling it "
                                     "back would grow the inventory by that much");
      }
    }
    if (file.st_size == 0 && suffix != "-shm") {
      throw open_failure(path, "it is empty, but a " + suffix + " file '" + shown_path(companion) +
                                   "' lies beside it, which may hold its content; nothing was "
                                   "read or removed");
    }
  }
}

} // namespace

bool is_wal_header(std::string_view header) {
  constexpr std::string_view kMagic("SQLite format 3\0", 16);
  return header.size() >= 20 && header.substr(0, 16) == kMagic && header[18] == 2 &&
         header[19] == 2;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "file:" followed by the path with every byte outside a safe set percent-encoded.
std::string file_uri(std::string_view path) {
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '/' || c == '.' || c == '-' ||
                       c == '_' || c == '~';
    if (plain) {
      uri += c;
    } else {
      char encoded[4];
      std::snprintf(encoded, sizeof encoded, "%%%02X", byte);
      uri += encoded;
    }
  }
  return uri;
}

OpenTarget::~OpenTarget() {
  if (fd >= 0) {
    close(fd);
  }
}

bool may_have_written(uid_t uid, const struct stat& file) {
  if (uid == 0 || uid == file.st_uid) {
    return true;
  }
  if ((file.st_mode & S_IWGRP) == 0) {
    return false;
  }
  const passwd* user = getpwuid(uid);
  if (user == nullptr) {
    return false;
  }
  if (user->pw_gid == file.st_gid) {
    return true;
  }
  const group* members = getgrgid(file.st_gid);
  for (char** name = members ? members->gr_mem : nullptr; name && *name; ++name) {
    if (std::string_view(*name) == user->pw_name) {
      return true;
    }
  }
  return false;
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir)) {
        fds.insert(std::atoi(entry->d_name));
      }
    }
    closedir(dir);
  }
  return fds;
}

void confirm_opened(const std::string& path, const OpenTarget& target,
                    const std::set<int>& before) {
  if (target.fd < 0) {
    return; // nothing was checked: SQLite's own open speaks for the file
  }
  bool opened_any = false;
  for (const int fd : open_descriptors()) {
    struct stat st {};
    if (before.count(fd) != 0 || fstat(fd, &st) != 0) {
      continue;
    }
    opened_any = true;
    if (st.st_dev == target.checked.st_dev && st.st_ino == target.checked.st_ino) {
      return;
    }
  }
  // SQLite reuses a descriptor it kept for the same file, found by the path's status, when
  // this process still holds locks on it: then the path must still name the checked file.
  struct stat now {};
  if (!opened_any && stat(path.c_str(), &now) == 0 && now.st_dev == target.checked.st_dev &&
      now.st_ino == target.checked.st_ino) {
    return;
  }
  throw open_failure(path, "the inventory changed while it was opened: another file took its "
                           "place; nothing was read");
}

void confirm_unchanged(const std::string& path, const OpenTarget& target, bool after_failure) {
  if (target.fd < 0) {
    return;
  }
  struct stat now {};
  struct stat held {};
  const bool same_name = stat(path.c_str(), &now) == 0 && now.st_dev == target.checked.st_dev &&
                         now.st_ino == target.checked.st_ino;
  const bool same_content =
      !(target.immutable || (after_failure && target.read_only_media)) ||
      (fstat(target.fd, &held) == 0 && held.st_size == target.checked.st_size &&
       held.st_mtim.tv_sec == target.checked.st_mtim.tv_sec &&
       held.st_mtim.tv_nsec == target.checked.st_mtim.tv_nsec &&
       held.st_ctim.tv_sec == target.checked.st_ctim.tv_sec &&
       held.st_ctim.tv_nsec == target.checked.st_ctim.tv_nsec &&
       fingerprint(look_at_companions(path)) == target.companions);
  if (!same_name || !same_content) {
    throw InventoryError("cannot read inventory '" + shown_path(path) +
                             "': the inventory changed while it was read; nothing of this load "
                             "is shown",
                         FailureKind::file_check);
  }
}

void inspect_inventory_file(const std::string& path, OpenTarget& target) {
  target.sqlite_name = path;
  if (path.rfind("file:", 0) == 0) {
    return;
  }
  // Without blocking: a named pipe would otherwise hold the open until a writer comes.
  target.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (target.fd < 0) {
    return; // missing or out of reach: SQLite's open says so, naming the path
  }
  struct stat& st = target.checked;
  if (fstat(target.fd, &st) != 0) {
    throw open_failure(path, "its status cannot be read");
  }
  if (!S_ISREG(st.st_mode)) {
    throw open_failure(path,
                       std::string("it is ") + file_kind(st.st_mode) + ", not a regular file");
  }
  struct statfs fs {};
  const bool fs_known = fstatfs(target.fd, &fs) == 0;
  // The kernel's files under /proc and /sys pose as empty regular files.
  if (fs_known && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    throw open_failure(path, "it is a file of the kernel (/proc or /sys), not a regular file");
  }
  const Companions companions = look_at_companions(path);
  check_companions(path, st, companions);
  target.read_only_media = fs_known && (fs.f_flags & ST_RDONLY) != 0;
  if (target.read_only_media) {
    target.companions = fingerprint(companions); // only read-only media are checked for change
  }
  const Companion& wal = companions[1];
  const bool had_shm = companions[2].present;
  target.had_wal = wal.present;
  std::array<char, 20> header{};
  const ssize_t got = pread(target.fd, header.data(), header.size(), 0);
  const bool wal_mode = got > 0 && is_wal_header({header.data(), static_cast<std::size_t>(got)});
  // As the effective user, who is the one SQLite would create files for.
  const bool may_write_file = faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  const bool may_write_folder =
      faccessat(AT_FDCWD, folder_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (may_write_file && may_write_folder) {
    return;
  }
  // The file may switch to WAL mode after this look: SQLite must make no -wal or -shm then.
  target.no_new_companions = true;
  target.sqlite_name = file_uri(path) + "?readonly_shm=1";
  if (!wal_mode || (target.had_wal && had_shm)) {
    return;
  }
  if (target.read_only_media && (!target.had_wal || wal.status.st_size == 0)) {
    // Nothing can write it here, so every committed change is in the file itself.
    target.sqlite_name = file_uri(path) + "?mode=ro&immutable=1";
    target.immutable = true;
    return;
  }
  throw open_failure(path, std::string("it is in WAL mode without its ") +
                               (target.had_wal ? "-shm index"
                                : had_shm      ? "-wal file"
                                               : "-wal and -shm files") +
                               " beside it, and this user may not write " +
                               (may_write_file ? "its folder" : "it") +
                               "; reading it would have to leave files of this user there" +
                               (target.read_only_media
                                    ? ", and its newest changes are in a -wal on read-only media"
                                    : "") +
                               ". Open it once as a user who may write it, or switch it to "
                               "journal_mode=DELETE");
}

} // namespace varnel::detail
