#include "storage/fresh_look.hpp"

#include "storage/checked_open.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace varnel::detail {

void read_failed(const InventoryFile& file, int error, const Task& task) {
  // A handle of a file that another took the place of (on a share, a -journal of the commit
  // before): the load looks again.
  if (another_took_its_place(error)) {
    throw stop(FailureKind::changed, task, file.path, words::changed_while_read(), SQLITE_IOERR);
  }
  throw stop(FailureKind::storage, task, file.path,
             share_connection_lost(error, &file) ? words::share_connection_gone(error)
                                                 : words::cannot_be_read(error),
             SQLITE_IOERR);
}

void confirm_share_answers(const InventoryFile& file, const Task& task) {
  if (const int error = share_unanswered(file)) {
    read_failed(file, error, task);
  }
}

namespace {

void from_statx(const struct statx& now, struct stat& status) {
  status = {};
  status.st_dev = makedev(now.stx_dev_major, now.stx_dev_minor);
  status.st_ino = now.stx_ino;
  status.st_mode = now.stx_mode;
  status.st_nlink = now.stx_nlink;
  status.st_uid = now.stx_uid;
  status.st_gid = now.stx_gid;
  status.st_rdev = makedev(now.stx_rdev_major, now.stx_rdev_minor);
  status.st_size = static_cast<off_t>(now.stx_size);
  status.st_blksize = static_cast<blksize_t>(now.stx_blksize);
  status.st_blocks = static_cast<blkcnt_t>(now.stx_blocks);
  const auto time_of = [](const struct statx_timestamp& at) {
    return timespec{at.tv_sec, static_cast<long>(at.tv_nsec)};
  };
  status.st_atim = time_of(now.stx_atime);
  status.st_mtim = time_of(now.stx_mtime);
  status.st_ctim = time_of(now.stx_ctime);
}

} // namespace

int status_now(const InventoryFile& file, int fd, struct stat& status) {
  if (file.locks_trusted) {
    return fstat(fd, &status) == 0 ? 0 : errno;
  }
  struct statx now {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &now) != 0) {
    return errno;
  }
  from_statx(now, status);
  return 0;
}

void folder_now(const InventoryFile& file) {
  if (!file.locks_trusted && !file.on_cifs) {
    // The folder's attributes fetched anew: the names the client kept are looked up again
    // where the folder changed since.
    struct statx now {};
    statx(AT_FDCWD, folder_of(file.real_path).c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
          &now);
  }
}

std::optional<std::set<std::string>> names_now(const InventoryFile& file) {
  if (!file.on_cifs) {
    return std::nullopt;
  }
  // Read without opendir, whose fstat of the folder would ask the server for its attributes.
  const Descriptor folder(
      open(folder_of(file.real_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.open()) {
    return std::nullopt;
  }
  const std::string own = file.real_path.substr(file.real_path.rfind('/') + 1);
  std::set<std::string> names;
  alignas(dirent64) char entries[32 * 1024];
  for (;;) {
    const ssize_t got = getdents64(folder.get(), entries, sizeof entries);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      return names;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      if (std::string_view(entry->d_name).substr(0, own.size()) == own) {
        names.insert(entry->d_name);
      }
      at += entry->d_reclen;
    }
  }
}

int status_by_name(const InventoryFile& file, const std::string& path, struct stat& status,
                   bool listed_just_now) {
  if (file.locks_trusted || listed_just_now) {
    return lstat(path.c_str(), &status) == 0 ? 0 : errno;
  }
  // Without the flags that follow a link or a mount point, the path's lookup carries no intent,
  // and the CIFS client then asks the server about a name it kept as absent.
  struct statx now {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_FORCE_SYNC,
            STATX_BASIC_STATS, &now) != 0) {
    return errno;
  }
  from_statx(now, status);
  return 0;
}

void let_go_at_close(const InventoryFile& file, int fd) {
  if (file.on_cifs) {
    // The client keeps no handle past its close of a file it was asked about locks of; where it
    // holds the file's lease, it answers from it, with no request to the server.
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = off_t{1} << 62;
    probe.l_len = 1;
    fcntl(fd, F_GETLK, &probe);
  }
}

namespace {

std::uint64_t size_of(const InventoryFile& file, int fd, const Task& task) {
  struct statx now {};
  const int sync = file.locks_trusted ? AT_STATX_SYNC_AS_STAT : AT_STATX_FORCE_SYNC;
  // The empty path with AT_EMPTY_PATH asks about the open descriptor, not about whatever has the
  // name now.
  if (statx(fd, "", AT_EMPTY_PATH | sync, STATX_SIZE, &now) != 0) {
    read_failed(file, errno, task);
  }
  return now.stx_size;
}

void forget_cached(const InventoryFile& file, int fd) {
  // A local file's cache is the file; only a mount's may be out of date.
  if (!file.locks_trusted) {
    // Offset and length 0 mean the whole file.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
}

} // namespace

void read_exactly(const InventoryFile& file, int fd) {
  if (!file.locks_trusted) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  }
}

std::uint64_t size_now(const InventoryFile& file, const Task& task) {
  return size_of(file, file.fd.get(), task);
}

void forget_cached(const InventoryFile& file) {
  forget_cached(file, file.fd.get());
}

std::string header_now(const InventoryFile& file, const Task& task) {
  std::string header(kDatabaseHeaderBytes, '\0');
  ssize_t got = 0;
  while ((got = pread(file.fd.get(), header.data(), header.size(), 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    read_failed(file, errno, task);
  }
  // An empty file gives an empty string, which the header checks turn away by its length.
  header.resize(static_cast<std::size_t>(got));
  return header;
}

std::string header_again(const InventoryFile& file, const Task& task) {
  forget_cached(file);
  return header_now(file, task);
}

std::uint64_t companion_size_now(const InventoryFile& file, int fd) {
  forget_cached(file, fd);
  return size_of(file, fd, {Doing::opening, {}});
}

std::optional<Shortfall> shortfall_now(const InventoryFile& file, const Task& task) {
  // Header before size: a file that grows between the two looks is then not taken for one cut
  // short.
  const std::string header = header_again(file, task);
  return shortfall(header, size_now(file, task));
}

} // namespace varnel::detail
