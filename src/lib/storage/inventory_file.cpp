#include "storage/inventory_file.hpp"

#include "base/stop_words.hpp"
#include "storage/companions.hpp"
#include "storage/database_header.hpp"
#include "storage/file_kind.hpp"
#include "storage/fresh_look.hpp"
#include "storage/kept_handles.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

namespace varnel::detail {
namespace {

[[noreturn]] void refuse_file(const std::string& path, const std::string& why,
                              FailureKind cause = FailureKind::refused_file, int sqlite_code = 0) {
  throw stop(cause, {Doing::opening, {}}, path, why, sqlite_code);
}

// The kinds of file system whose files lie on this machine's own storage, by the kernel's magic
// numbers: there SQLite's locks reach every writer. On any other kind, a network file system
// (NFS, CIFS and SMB3, 9p, Ceph, AFS), a FUSE mount, or one not known here, a lock may stay on
// the machine that takes it; reading without locks is proven by the file's bytes alone, so it
// is exact on any kind, and an unknown one costs only a read of the file into memory.
bool locks_reach_writers(decltype(statfs::f_type) kind) {
  constexpr decltype(statfs::f_type) kLocal[] = {
      EXT4_SUPER_MAGIC, // ext2, ext3, ext4
      XFS_SUPER_MAGIC,
      BTRFS_SUPER_MAGIC,
      F2FS_SUPER_MAGIC,
      TMPFS_MAGIC,
      RAMFS_MAGIC,
      OVERLAYFS_SUPER_MAGIC,
      ECRYPTFS_SUPER_MAGIC,
      MSDOS_SUPER_MAGIC,
      EXFAT_SUPER_MAGIC,
      REISERFS_SUPER_MAGIC,
      NILFS_SUPER_MAGIC,
      ISOFS_SUPER_MAGIC,
      UDF_SUPER_MAGIC,
      SQUASHFS_MAGIC,
      EROFS_SUPER_MAGIC_V1,
      0x7366746e, // ntfs3
      0x3153464a, // jfs
      0x2fc12fc1, // zfs
      0xca451a4e, // bcachefs
      0x482b,     // hfsplus
  };
  return std::find(std::begin(kLocal), std::end(kLocal), kind) != std::end(kLocal);
}

// The system's words for `error`, or, where they say so, that a share's connection is gone.
std::string refused_by_storage(int error) {
  return share_connection_lost(error) ? words::share_connection_gone(error)
                                      : words::system_refused(error);
}

} // namespace

int share_unanswered(const InventoryFile& file) {
  struct statfs mount {};
  if (file.locks_trusted || !file.fd.open() || fstatfs(file.fd.get(), &mount) == 0) {
    return 0;
  }
  return errno;
}

bool share_connection_lost(int error, const InventoryFile* file) {
  return error == ENOTCONN || error == ECONNABORTED ||
         (file != nullptr && share_unanswered(*file) != 0);
}

int folder_status(const InventoryFile& file, struct stat& status) {
  if (file.folder) {
    status = *file.folder;
    return 0;
  }
  return stat(folder_of(file.real_path).c_str(), &status) == 0 ? 0 : errno;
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

std::unique_ptr<const InventoryFile> inspect_inventory_file(const std::string& path) {
  auto file = std::make_unique<InventoryFile>();
  file->path = path;
  file->sqlite_name = path;
  if (path.rfind("file:", 0) == 0) {
    file->given_as_uri = true;
    return file;
  }
  // Resolved once: SQLite keeps its companions beside the real file, not beside a link to it.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) {
    refuse_file(path, refused_by_storage(errno), FailureKind::storage, SQLITE_CANTOPEN);
  }
  file->real_path = real.get();
  // SQLite's file layer takes paths up to its limit, and needs room for "-journal" after it.
  const std::size_t longest_path =
      static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - std::strlen("-journal");
  if (file->real_path.size() > longest_path) {
    refuse_file(path, words::path_too_long(file->real_path.size(), longest_path),
                FailureKind::refused_file, SQLITE_CANTOPEN);
  }
  file->sqlite_name = file_uri(file->real_path);
  CheckedOpen opened = open_checked(file->real_path);
  if (another_took_its_place(opened.open_error) || another_took_its_place(opened.status_error) ||
      kept_lease_refused(opened.open_error, file->real_path)) {
    refuse_file(path, words::replaced_while_opened(), FailureKind::changed, SQLITE_CANTOPEN);
  }
  if (opened.open_error != 0) {
    refuse_file(path, refused_by_storage(opened.open_error), FailureKind::storage, SQLITE_CANTOPEN);
  }
  if (opened.status_error != 0) {
    refuse_file(path, words::status_unreadable(), FailureKind::storage);
  }
  file->fd = std::move(opened.fd);
  file->checked = opened.status;
  const struct stat& st = file->checked;
  if (!S_ISREG(st.st_mode)) {
    refuse_file(path, words::not_a_regular_file(file_kind(st.st_mode)));
  }
  // A CIFS mount is known by the mount table: its statfs is a request to its server.
  file->on_cifs = cifs_mounted(st.st_dev);
  file->locks_trusted = false;
  if (!file->on_cifs) {
    struct statfs fs {};
    // The kernel's files under /proc and /sys pose as empty regular files.
    const int fs_status = fstatfs(file->fd.get(), &fs);
    if (fs_status == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
      refuse_file(path, words::kernel_file());
    }
    file->locks_trusted = fs_status == 0 && locks_reach_writers(fs.f_type);
    file->on_cifs = fs_status == 0 && cifs_kind(fs.f_type);
  }
  // Its close reaches the server at once: no later load meets a handle of this one kept since.
  let_go_at_close(*file, file->fd.get());
  // The fstat above may have come from the mount's cache of the file that this one replaced.
  if (const int error =
          file->locks_trusted ? 0 : status_now(*file, file->fd.get(), file->checked)) {
    if (another_took_its_place(error)) {
      refuse_file(path, words::replaced_while_opened(), FailureKind::changed, SQLITE_CANTOPEN);
    }
    refuse_file(path, words::status_unreadable(), FailureKind::storage);
  }
  read_exactly(*file, file->fd.get());
  const std::string folder = folder_of(file->real_path);
  // The header first, from the storage itself: a look for a writer made after it serves a read
  // without locks as its look before.
  file->header = header_again(*file);
  file->wal_mode = is_wal_header(file->header);
  file->companions = look_at_companions(*file);
  const Companions& companions = file->companions;
  // Only what lies beside the file needs the folder's status, for which a CIFS mount asks.
  if (!file->on_cifs || companions.journal.present || companions.wal.present ||
      companions.shm.present) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
      refuse_file(path, words::folder_status_unreadable(), FailureKind::storage);
    }
    file->folder = status;
  }
  for (const Companion* c : {&companions.journal, &companions.wal, &companions.shm}) {
    if (!c->present) {
      continue;
    }
    if (const auto refusal = companion_refusal(c->suffix, c->status, *file)) {
      refuse_file(path, *refusal);
    }
    // SQLite would delete the companion of an empty file, which may hold its content.
    if (st.st_size == 0 && c != &companions.shm) {
      refuse_file(path, words::empty_beside_companion(c->suffix, file->real_path + c->suffix));
    }
  }
  file->wal_present = companions.wal.present || companions.wal.unreadable;
  file->shm_present = companions.shm.present;
  // As the effective user, who is the one SQLite would create files for.
  file->may_write_file = faccessat(AT_FDCWD, file->real_path.c_str(), W_OK, AT_EACCESS) == 0;
  file->may_write_folder = faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  return file;
}

} // namespace varnel::detail
