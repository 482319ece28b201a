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

bool share_connection_lost(int error, int fd) {
  struct statfs mount {};
  return error == ENOTCONN || error == ECONNABORTED || (fd >= 0 && fstatfs(fd, &mount) != 0);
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

InventoryFile::~InventoryFile() {
  if (fd >= 0) {
    close(fd);
  }
}

std::unique_ptr<const InventoryFile> inspect_inventory_file(const std::string& path) {
  auto file = std::make_unique<InventoryFile>();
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
  // Without blocking: a named pipe would otherwise hold the open until a writer comes. Every
  // link is resolved, so a link here took the file's place since.
  file->fd = open(file->real_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (file->fd < 0) {
    if (errno == ELOOP) {
      refuse_file(path, words::replaced_while_opened(), FailureKind::changed, SQLITE_CANTOPEN);
    }
    refuse_file(path, refused_by_storage(errno), FailureKind::storage, SQLITE_CANTOPEN);
  }
  const struct stat& st = file->checked;
  if (fstat(file->fd, &file->checked) != 0) {
    refuse_file(path, words::status_unreadable(), FailureKind::storage);
  }
  if (!S_ISREG(st.st_mode)) {
    refuse_file(path, words::not_a_regular_file(file_kind(st.st_mode)));
  }
  struct statfs fs {};
  // The kernel's files under /proc and /sys pose as empty regular files.
  if (fstatfs(file->fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    refuse_file(path, words::kernel_file());
  }
  // FUSE mounts such as GVFS's bridge to smb:// shares and sshfs keep locks to themselves.
  file->locks_trusted = fs.f_type != FUSE_SUPER_MAGIC;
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
  file->wal_present = companions.wal.present;
  // A writer's -wal is empty until its first commit.
  file->wal_has_commits = companions.wal.present && companions.wal.status.st_size > 0;
  file->shm_present = companions.shm.present;
  file->header = header_now(path, *file);
  file->wal_mode = is_wal_header(file->header);
  // As the effective user, who is the one SQLite would create files for.
  file->may_write_file = faccessat(AT_FDCWD, file->real_path.c_str(), W_OK, AT_EACCESS) == 0;
  file->may_write_folder = faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  return file;
}

SnapshotWatch::SnapshotWatch(const InventoryFile& file, SnapshotKind kind, const std::string& path)
    : file_(file), kind_(kind), compare_content_(kind != SnapshotKind::copy && file.fd >= 0),
      baseline_(file.checked), baseline_header_(file.header) {
  if (kind == SnapshotKind::unlocked) {
    baseline_header_ = header_again(path, file);
    baseline_.st_size = static_cast<off_t>(size_now(path, file));
  }
}

namespace {

// Whether a -wal lies beside the inventory now, or cannot be looked at.
bool wal_beside(const InventoryFile& file) {
  const Companion wal = look_at_companion(file.real_path, "-wal");
  return wal.present || wal.unreadable;
}

} // namespace

void SnapshotWatch::begin(bool wal_mode, const std::string& path) {
  if (file_.fd < 0 || (kind_ != SnapshotKind::locked && kind_ != SnapshotKind::without_wal)) {
    return; // proven by what was seen before the first read
  }
  // A WAL writer that came before the shared lock may have committed into its -wal by now.
  if (kind_ == SnapshotKind::without_wal && wal_beside(file_)) {
    throw stop(FailureKind::changed, {Doing::reading, {}}, path, words::changed_while_read());
  }
  // In WAL mode other connections may copy committed pages into the file while it is read,
  // which leaves the snapshot as it was.
  compare_content_ = !wal_mode && fstat(file_.fd, &baseline_) == 0;
  // The file's times tick coarsely: a rewrite within one tick shows in its header.
  baseline_header_ = header_now(path, file_);
  // No SQLite writer leaves a file shorter than its header says while a reader holds its lock;
  // a copy still being made, or one cut short, is that, and SQLite would call it damaged. (In
  // WAL mode a checkpoint may be writing the file, and the -wal holds the rest.)
  const auto short_by = shortfall(baseline_header_, static_cast<std::uint64_t>(baseline_.st_size));
  if (compare_content_ && short_by) {
    throw incomplete(path, {Doing::reading, {}}, *short_by);
  }
}

void SnapshotWatch::confirm_unchanged(const std::string& path) const {
  if (file_.fd < 0) {
    return;
  }
  // A share whose connection is gone may already show the folder it was mounted on, where the
  // path leads nowhere: that is no change of the file.
  struct statfs mount {};
  if (!file_.locks_trusted && fstatfs(file_.fd, &mount) != 0) {
    read_failed(path, file_, errno);
  }
  struct stat now {};
  struct stat held {};
  const struct stat& before = baseline_;
  const bool same_name = stat(file_.real_path.c_str(), &now) == 0 &&
                         now.st_dev == file_.checked.st_dev && now.st_ino == file_.checked.st_ino;
  // A rollback commit writes the header first and keeps its -journal until its last page is
  // written: with neither seen, no commit wrote while the file was read.
  const auto unlocked_unchanged = [&] {
    return !writer_present(file_) && header_again(path, file_) == baseline_header_ &&
           size_now(path, file_) == static_cast<std::uint64_t>(before.st_size);
  };
  const auto locked_unchanged = [&] {
    return fstat(file_.fd, &held) == 0 && held.st_size == before.st_size &&
           held.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           held.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           held.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           held.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
           header_now(path, file_) == baseline_header_;
  };
  // A WAL writer may have checkpointed into the file, but never without a -wal that stays.
  const auto walless_unchanged = [&] { return !wal_beside(file_) && locked_unchanged(); };
  const bool same_content =
      !compare_content_ || (kind_ == SnapshotKind::unlocked      ? unlocked_unchanged()
                            : kind_ == SnapshotKind::without_wal ? walless_unchanged()
                                                                 : locked_unchanged());
  if (!same_name || !same_content) {
    throw stop(FailureKind::changed, {Doing::reading, {}}, path, words::changed_while_read());
  }
}

} // namespace varnel::detail
