#include "inventory_file.hpp"

#include "diagnostic_text.hpp"
#include "inventory.hpp"

#include <acl/libacl.h>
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
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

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
    // One that shows no names was removed as it was looked at: its writer closed, it is gone.
    companion.present = lstat((path + companion.suffix).c_str(), &companion.status) == 0 &&
                        companion.status.st_nlink > 0;
  }
  return companions;
}

struct AclFree {
  void operator()(void* object) const noexcept { acl_free(object); }
};

// Whether `entry` grants writing.
bool entry_writes(acl_entry_t entry) {
  acl_permset_t permissions = nullptr;
  return acl_get_permset(entry, &permissions) == 0 && acl_get_perm(permissions, ACL_WRITE) == 1;
}

// The user or group an ACL_USER or ACL_GROUP entry names.
std::optional<id_t> entry_id(acl_entry_t entry) {
  const std::unique_ptr<void, AclFree> id(acl_get_qualifier(entry));
  if (!id) {
    return std::nullopt;
  }
  return *static_cast<const id_t*>(id.get());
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

bool may_write(int file_fd, const struct stat& file, uid_t uid, const std::vector<gid_t>& groups) {
  if (uid == 0) {
    return true;
  }
  // Without an ACL of its own the file's mode is its ACL, which acl_get_fd gives as such.
  const std::unique_ptr<void, AclFree> acl(file_fd >= 0 ? acl_get_fd(file_fd) : nullptr);
  if (!acl) {
    const bool in_group = std::find(groups.begin(), groups.end(), file.st_gid) != groups.end();
    const mode_t bit = uid == file.st_uid ? S_IWUSR : in_group ? S_IWGRP : S_IWOTH;
    return (file.st_mode & bit) != 0;
  }
  std::optional<bool> named_user;
  bool mask_writes = true, group_matched = false, group_writes = false, other_writes = false;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;
       acl_get_entry(static_cast<acl_t>(acl.get()), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) {
      return false;
    }
    const bool writes = entry_writes(entry);
    const auto in_groups = [&](gid_t gid) {
      return std::find(groups.begin(), groups.end(), gid) != groups.end();
    };
    switch (tag) {
    case ACL_USER_OBJ:
      if (uid == file.st_uid) {
        return writes; // the owner's entry alone decides, unmasked
      }
      break;
    case ACL_USER:
      if (entry_id(entry) == uid) {
        named_user = writes;
      }
      break;
    case ACL_GROUP_OBJ:
    case ACL_GROUP:
      if (in_groups(tag == ACL_GROUP_OBJ
                        ? file.st_gid
                        : static_cast<gid_t>(entry_id(entry).value_or(static_cast<id_t>(-1))))) {
        group_matched = true;
        group_writes = group_writes || writes;
      }
      break;
    case ACL_MASK:
      mask_writes = writes;
      break;
    case ACL_OTHER:
      other_writes = writes;
      break;
    default:
      break;
    }
  }
  // Then a named user, then the group class, each masked; other only for one in no group of it.
  if (named_user) {
    return *named_user && mask_writes;
  }
  if (group_matched) {
    return group_writes && mask_writes;
  }
  return other_writes;
}

std::vector<gid_t> writer_groups(const struct stat& companion, const struct stat& folder) {
  std::vector<gid_t> groups;
  // A file takes the group its writer ran with, unless a setgid folder gave it the folder's.
  if (!((folder.st_mode & S_ISGID) != 0 && companion.st_gid == folder.st_gid)) {
    groups.push_back(companion.st_gid);
  }
  const passwd* user = getpwuid(companion.st_uid);
  if (user == nullptr) {
    return groups;
  }
  int count = 32;
  std::vector<gid_t> listed;
  do {
    listed.resize(static_cast<std::size_t>(count));
  } while (getgrouplist(user->pw_name, user->pw_gid, listed.data(), &count) < 0 &&
           static_cast<std::size_t>(count) > listed.size());
  listed.resize(static_cast<std::size_t>(std::max(count, 0)));
  groups.insert(groups.end(), listed.begin(), listed.end());
  return groups;
}

bool may_have_written(const struct stat& companion, const OpenTarget& target) {
  return may_write(target.fd, target.checked, companion.st_uid,
                   writer_groups(companion, target.folder));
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
  if (!may_have_written(companion, target)) {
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

void OpenTarget::reset() {
  if (fd >= 0) {
    close(fd);
  }
  fd = -1;
  locks_trusted = true;
  read_copy = false;
  compare_content = false;
}

void note_snapshot(OpenTarget& target, bool wal_mode) {
  if (target.fd < 0 || target.read_copy) {
    return; // a copy is proven by its content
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
  // SQLite's file layer takes paths up to its limit, and needs room for "-journal" after it.
  const std::size_t longest_path =
      static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - std::strlen("-journal");
  if (target.real_path.size() > longest_path) {
    throw open_failure(path,
                       "its path is " + std::to_string(target.real_path.size()) +
                           " bytes long, and SQLite opens files by paths of at most " +
                           std::to_string(longest_path) +
                           " bytes; move or copy it to a folder with a shorter path",
                       FailureKind::open, SQLITE_CANTOPEN);
  }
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
  // FUSE mounts such as GVFS's bridge to smb:// shares and sshfs keep locks to themselves.
  target.locks_trusted = fs.f_type != FUSE_SUPER_MAGIC;
  if (stat(folder_of(target.real_path).c_str(), &target.folder) != 0) {
    throw open_failure(path, "the status of its folder cannot be read");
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
  if (!target.locks_trusted && companions[1].present) {
    throw open_failure(path, "it lies on a FUSE mount (such as GVFS's smb:// folders or sshfs), "
                             "where file locks may not reach the programs that write it, and its "
                             "-wal file shows a program that has it open in WAL mode, whose "
                             "changes only its -shm index could tell apart; Varnel writes nothing "
                             "there. Press refresh once no program has it open, or copy it to a "
                             "local disk and open the copy");
  }
  if (!target.locks_trusted || (wal_mode && !has_wal)) {
    // Every committed change is in the file itself: a copy proven by its content is one of them,
    // and reading it takes no lock and makes no -wal or -shm.
    target.read_copy = true;
    target.compare_content = false;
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
