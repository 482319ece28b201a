#include "storage/inventory_file.hpp"

#include "base/stop_words.hpp"
#include "storage/companions.hpp"
#include "storage/database_header.hpp"
#include "storage/file_kind.hpp"
#include "storage/fresh_look.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
  if (link_took_its_place(opened.open_error)) {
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
  struct statfs fs {};
  // The kernel's files under /proc and /sys pose as empty regular files.
  if (fstatfs(file->fd.get(), &fs) == 0 &&
      (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    refuse_file(path, words::kernel_file());
  }
  // FUSE mounts such as GVFS's bridge to smb:// shares and sshfs keep locks to themselves.
  file->locks_trusted = fs.f_type != FUSE_SUPER_MAGIC;
  // The fstat above may have come from the mount's cache of the file that this one replaced.
  if (!file->locks_trusted && status_now(*file, file->fd.get(), file->checked) != 0) {
    refuse_file(path, words::status_unreadable(), FailureKind::storage);
  }
  read_exactly(*file, file->fd.get());
  const std::string folder = folder_of(file->real_path);
  if (stat(folder.c_str(), &file->folder) != 0) {
    refuse_file(path, words::folder_status_unreadable(), FailureKind::storage);
  }
  const Companions companions = look_at_companions(file->real_path);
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
  file->header = header_now(*file);
  file->wal_mode = is_wal_header(file->header);
  // As the effective user, who is the one SQLite would create files for.
  file->may_write_file = faccessat(AT_FDCWD, file->real_path.c_str(), W_OK, AT_EACCESS) == 0;
  file->may_write_folder = faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  return file;
}

} // namespace varnel::detail
