#include "inventory_file.hpp"

#include "diagnostic_text.hpp"
#include "inventory.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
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

// Whether the inventory's POSIX ACL lets user `uid` or group `gid` write it: a named entry
// with the write bit, not masked off.
bool acl_grants_write(int file_fd, uid_t uid, gid_t gid) {
  std::array<unsigned char, 4096> acl{};
  const ssize_t size = fgetxattr(file_fd, "system.posix_acl_access", acl.data(), acl.size());
  if (size < 4) {
    return false;
  }
  constexpr unsigned kUser = 0x02, kGroup = 0x08, kMask = 0x10, kWrite = 0x02;
  const auto entry = [&](std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) {
      value = (value << 8) | acl[at + i]; // little-endian
    }
    return value;
  };
  bool mask_writes = true;
  bool named_writes = false;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    const auto tag = entry(at, 2), perm = entry(at + 2, 2), id = entry(at + 4, 4);
    if (tag == kMask) {
      mask_writes = (perm & kWrite) != 0;
    } else if ((perm & kWrite) != 0 &&
               ((tag == kUser && id == uid) || (tag == kGroup && id == gid))) {
      named_writes = true;
    }
  }
  return named_writes && mask_writes;
}

// The first 100 bytes: SQLite's database header, whose change counter every commit in
// rollback mode raises, and which differs between two files.
std::string header_of(int fd) {
  std::string header(100, '\0');
  const ssize_t got = pread(fd, header.data(), header.size(), 0);
  header.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return header;
}

} // namespace

bool may_have_written(const struct stat& companion, const struct stat& file, int file_fd) {
  const uid_t uid = companion.st_uid;
  if (uid == 0 || uid == file.st_uid || (file.st_mode & S_IWOTH) != 0) {
    return true;
  }
  if (file_fd >= 0 && acl_grants_write(file_fd, uid, companion.st_gid)) {
    return true;
  }
  if ((file.st_mode & S_IWGRP) == 0) {
    return false;
  }
  // A writer's files take the group it runs with, which may be granted at login and be listed
  // nowhere, or a folder's group that only its members may write into.
  if (companion.st_gid == file.st_gid) {
    return true;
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

std::optional<std::string> companion_refusal(const std::string& path, std::string_view suffix,
                                             const struct stat& companion,
                                             const OpenTarget& target) {
  const std::string named =
      "its " + std::string(suffix) + " file '" + shown_path(path + std::string(suffix)) + "' ";
  if (!S_ISREG(companion.st_mode)) {
    return named + "is " + file_kind(companion.st_mode) + ", not a regular file";
  }
  if (companion.st_nlink != 1) {
    return named + "has " + std::to_string(companion.st_nlink) +
           " names (hard links), so it may be another file of its owner; SQLite's own has one. "
           "Let the inventory's owner check it";
  }
  if (!may_have_written(companion, target.checked, target.fd)) {
    return named + "belongs to the user " + owner_name(companion.st_uid) +
           ", who may not write the inventory; SQLite would take it for the inventory's own, "
           "so nothing was read. Let the inventory's owner check it";
  }
  return std::nullopt;
}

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

int next_descriptor(const OpenTarget& target) {
  if (target.fd < 0) {
    return -1;
  }
  // Like any open, SQLite's gets the lowest free descriptor above the standard three.
  const int probe = fcntl(target.fd, F_DUPFD_CLOEXEC, 3);
  if (probe >= 0) {
    close(probe);
  }
  return probe;
}

void confirm_opened(const std::string& path, const OpenTarget& target, int descriptor) {
  if (target.fd < 0) {
    return; // nothing was checked: SQLite's own open speaks for the file
  }
  struct stat st {};
  // SQLite reuses a descriptor it kept for the same file, found by the path's status, when
  // this process still holds locks on it: then the path must still name the checked file.
  const bool opened =
      (descriptor >= 0 && fstat(descriptor, &st) == 0) || stat(target.real_path.c_str(), &st) == 0;
  if (!opened || st.st_dev != target.checked.st_dev || st.st_ino != target.checked.st_ino) {
    throw open_failure(path, "the inventory changed while it was opened: another file took its "
                             "place; nothing was read");
  }
}

void note_snapshot(OpenTarget& target, bool wal_mode) {
  if (target.fd < 0 || target.immutable) {
    return; // without locks, every change since the check counts
  }
  // In WAL mode other connections may copy committed pages into the file while it is read,
  // which leaves the snapshot as it was.
  target.compare_content = !wal_mode && fstat(target.fd, &target.baseline) == 0;
  // The file's times tick coarsely: a rewrite within one tick shows in its header.
  target.baseline_header = header_of(target.fd);
}

void confirm_unchanged(const std::string& path, const OpenTarget& target) {
  if (target.fd < 0) {
    return;
  }
  struct stat now {};
  struct stat held {};
  const struct stat& before = target.baseline;
  const bool same_name = stat(target.real_path.c_str(), &now) == 0 &&
                         now.st_dev == target.checked.st_dev && now.st_ino == target.checked.st_ino;
  const bool same_content =
      !target.compare_content || (fstat(target.fd, &held) == 0 && held.st_size == before.st_size &&
                                  held.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                                  held.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                                  held.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                  held.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
                                  header_of(target.fd) == target.baseline_header);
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
  // Resolved once: SQLite keeps its companions beside the real file, not beside a link to it.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) {
    throw open_failure(path, std::strerror(errno), FailureKind::open, SQLITE_CANTOPEN);
  }
  target.real_path = real.get();
  target.sqlite_name = file_uri(target.real_path);
  // Without blocking: a named pipe would otherwise hold the open until a writer comes. Every
  // link is resolved, so a link here took the file's place since.
  target.fd = open(target.real_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (target.fd < 0) {
    throw open_failure(path,
                       errno == ELOOP ? "the inventory changed while it was opened: another file "
                                        "took its place; nothing was read"
                                      : std::strerror(errno),
                       FailureKind::open, SQLITE_CANTOPEN);
  }
  struct stat& st = target.checked;
  if (fstat(target.fd, &st) != 0) {
    throw open_failure(path, "its status cannot be read");
  }
  if (!S_ISREG(st.st_mode)) {
    throw open_failure(path,
                       std::string("it is ") + file_kind(st.st_mode) + ", not a regular file");
  }
  // Until the snapshot begins, any change since this look counts, should the load fail.
  target.baseline = st;
  target.compare_content = true;
  struct statfs fs {};
  // The kernel's files under /proc and /sys pose as empty regular files.
  if (fstatfs(target.fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    throw open_failure(path, "it is a file of the kernel (/proc or /sys), not a regular file");
  }
  const Companions companions = look_at_companions(target.real_path);
  for (const Companion& c : companions) {
    if (!c.present) {
      continue;
    }
    if (const auto refusal = companion_refusal(target.real_path, c.suffix, c.status, target)) {
      throw open_failure(path, *refusal);
    }
    // SQLite would delete the companion of an empty file, which may hold its content.
    if (st.st_size == 0 && std::string_view(c.suffix) != "-shm") {
      throw open_failure(path, std::string("it is empty, but a ") + c.suffix + " file '" +
                                   shown_path(target.real_path + c.suffix) +
                                   "' lies beside it, which may hold its content; nothing was "
                                   "read or removed");
    }
  }
  // A writer's -wal is empty until its first commit.
  const bool has_wal = companions[1].present && companions[1].status.st_size > 0;
  const bool has_shm = companions[2].present;
  target.baseline_header = header_of(target.fd);
  const bool wal_mode = is_wal_header(target.baseline_header);
  if (wal_mode && !has_wal) {
    // No connection has it open, so every committed change is in the file itself; reading it
    // without locks makes no -wal or -shm, and a writer's checkpoint meanwhile is seen.
    target.sqlite_name += "?immutable=1";
    target.immutable = true;
    return;
  }
  // As the effective user, who is the one SQLite would create files for.
  const bool may_write_file = faccessat(AT_FDCWD, target.real_path.c_str(), W_OK, AT_EACCESS) == 0;
  const bool may_write_folder =
      faccessat(AT_FDCWD, folder_of(target.real_path).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (may_write_file && may_write_folder) {
    return;
  }
  // A -shm of this user would lock the owner out: use only one that is there.
  target.sqlite_name += "?readonly_shm=1";
  if (wal_mode && !has_shm) {
    throw open_failure(path, std::string("it is in WAL mode without its -shm index beside it, "
                                         "and this user may not write ") +
                                 (may_write_file ? "its folder" : "it") +
                                 "; reading it would have to leave a file of this user there. "
                                 "Let a user who may write it open it once, or let its owner "
                                 "switch it to journal_mode=DELETE");
  }
}

} // namespace varnel::detail
