#include "storage/reader_vfs.hpp"

#include "base/stop_words.hpp"
#include "storage/checked_open.hpp"
#include "storage/companions.hpp"
#include "storage/fresh_look.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel::detail {
namespace {

thread_local VfsSession* active_session = nullptr;

sqlite3_vfs* base_of(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// A -journal or -wal, read through the descriptor that was checked.
struct CompanionFile {
  sqlite3_file base;
  int fd;
};

int companion_close(sqlite3_file* file) {
  close(reinterpret_cast<CompanionFile*>(file)->fd);
  return SQLITE_OK;
}

int companion_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  const int fd = reinterpret_cast<CompanionFile*>(file)->fd;
  auto* bytes = static_cast<char*>(buffer);
  int got = 0;
  while (got < amount) {
    const ssize_t n = pread(fd, bytes + got, static_cast<std::size_t>(amount - got),
                            static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return SQLITE_IOERR_READ;
    }
    if (n == 0) {
      std::memset(bytes + got, 0, static_cast<std::size_t>(amount - got));
      return SQLITE_IOERR_SHORT_READ;
    }
    got += static_cast<int>(n);
  }
  return SQLITE_OK;
}

// Nothing the reader opens is ever written, neither a companion nor the inventory.
int refuse_write(sqlite3_file*, const void*, int, sqlite3_int64) {
  return SQLITE_READONLY;
}
int refuse_truncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}
int companion_sync(sqlite3_file*, int) {
  return SQLITE_OK;
}

int companion_size(sqlite3_file* file, sqlite3_int64* size) {
  struct stat st {};
  if (fstat(reinterpret_cast<CompanionFile*>(file)->fd, &st) != 0) {
    return SQLITE_IOERR_FSTAT;
  }
  *size = st.st_size;
  return SQLITE_OK;
}

// SQLite locks the database file and the -shm, never a journal or -wal.
int companion_lock(sqlite3_file*, int) {
  return SQLITE_OK;
}
int companion_check_reserved(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int companion_file_control(sqlite3_file*, int, void*) {
  return SQLITE_NOTFOUND;
}
int companion_sector_size(sqlite3_file*) {
  return 4096;
}
int companion_characteristics(sqlite3_file*) {
  return 0;
}

const sqlite3_io_methods kCompanionMethods = {
    1,
    &companion_close,
    &companion_read,
    &refuse_write,
    &refuse_truncate,
    &companion_sync,
    &companion_size,
    &companion_lock,
    &companion_lock,
    &companion_check_reserved,
    &companion_file_control,
    &companion_sector_size,
    &companion_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The inventory through SQLite's own file, right behind this one, its header's file format
// version numbers read as rollback mode's: the rest of a WAL-mode file is a rollback file's.
struct RollbackView {
  sqlite3_file base;
  sqlite3_file* own;
  PagesInPlace* pages; // where the -wal's commits go on top, or none
};

sqlite3_file* own_of(sqlite3_file* file) {
  return reinterpret_cast<RollbackView*>(file)->own;
}

// SQLite's own method `Method` on its own file.
template <auto Method, typename... Arguments>
int forwarded(sqlite3_file* file, Arguments... arguments) {
  sqlite3_file* own = own_of(file);
  return (own->pMethods->*Method)(own, arguments...);
}

int view_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* own = own_of(file);
  int rc = own->pMethods->xRead(own, buffer, amount, offset);
  if (PagesInPlace* pages = reinterpret_cast<RollbackView*>(file)->pages) {
    rc = pages->take(rc, static_cast<unsigned char*>(buffer), amount, offset);
  }
  // Bytes 18 and 19: the write and read versions, 2 for WAL mode and 1 for rollback.
  for (const sqlite3_int64 at : {18, 19}) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (at >= offset && at < offset + amount && bytes[at - offset] == 2) {
      bytes[at - offset] = 1;
    }
  }
  return rc;
}

int view_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const PagesInPlace* pages = reinterpret_cast<RollbackView*>(file)->pages) {
    *size = pages->size();
    return SQLITE_OK;
  }
  return forwarded<&sqlite3_io_methods::xFileSize>(file, size);
}

// Version 1: no shared memory, so SQLite cannot take up a -wal that came meanwhile, and fails
// rather than read it.
const sqlite3_io_methods kRollbackViewMethods = {
    1,
    &forwarded<&sqlite3_io_methods::xClose>,
    &view_read,
    &refuse_write,
    &refuse_truncate,
    &forwarded<&sqlite3_io_methods::xSync, int>,
    &view_size,
    &forwarded<&sqlite3_io_methods::xLock, int>,
    &forwarded<&sqlite3_io_methods::xUnlock, int>,
    &forwarded<&sqlite3_io_methods::xCheckReservedLock, int*>,
    &forwarded<&sqlite3_io_methods::xFileControl, int, void*>,
    &forwarded<&sqlite3_io_methods::xSectorSize>,
    &forwarded<&sqlite3_io_methods::xDeviceCharacteristics>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int refuse_open(VfsSession* session, sqlite3_file* file, std::string why,
                FailureKind cause = FailureKind::refused_file) {
  file->pMethods = nullptr;
  if (session->refusal.empty()) {
    session->refusal = std::move(why);
    session->refusal_cause = cause;
  }
  return SQLITE_CANTOPEN;
}

int open_companion(VfsSession* session, const char* name, sqlite3_file* file, int flags,
                   int* out_flags) {
  const char* suffix = (flags & SQLITE_OPEN_WAL) != 0 ? "-wal" : "-journal";
  const auto went_away = [&] {
    session->companion_went_away = true;
    return refuse_open(session, file, words::companion_went_away(suffix), FailureKind::changed);
  };
  CheckedOpen opened = open_checked(name);
  // Its writer closed and removed it since it was looked at: what it held is in the file now.
  if (opened.gone()) {
    return went_away();
  }
  if (opened.open_error != 0) {
    return refuse_open(session, file, words::companion_cannot_open(suffix, opened.open_error),
                       FailureKind::storage);
  }
  if (opened.status_error != 0) {
    return refuse_open(session, file, words::companion_status_unreadable(suffix),
                       FailureKind::storage);
  }
  if (auto why = companion_refusal(suffix, opened.status, *session->file)) {
    return refuse_open(session, file, std::move(*why));
  }
  auto* companion = reinterpret_cast<CompanionFile*>(file);
  companion->fd = opened.fd.release();
  companion->base.pMethods = &kCompanionMethods;
  if (out_flags != nullptr) {
    *out_flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  return SQLITE_OK;
}

// SQLite's own open of the checked inventory, which must have opened that very file: a file
// that took the path's place since the check is never read.
int open_main(VfsSession* session, sqlite3_vfs* base, const char* name, sqlite3_file* file,
              int flags, int* out_flags) {
  sqlite3_file* own = file;
  if (session->wal_as_rollback) {
    auto* view = reinterpret_cast<RollbackView*>(file);
    view->own = reinterpret_cast<sqlite3_file*>(view + 1);
    view->pages = session->pages;
    own = view->own;
    file->pMethods = nullptr;
  }
  session->opening_main = true;
  session->main_opened = false;
  session->main_open_error = 0;
  const int rc = base->xOpen(base, name, own, flags, out_flags);
  session->opening_main = false;
  if (rc != SQLITE_OK) {
    return another_took_its_place(session->main_open_error)
               ? refuse_open(session, file, words::replaced_while_opened(), FailureKind::changed)
               : rc;
  }
  const struct stat& checked = session->file->checked;
  // SQLite reuses a descriptor of the same file that this process keeps for its locks, with no
  // open to show which file it is.
  if (!session->main_opened || session->main_status.st_dev != checked.st_dev ||
      session->main_status.st_ino != checked.st_ino) {
    if (own->pMethods != nullptr) {
      own->pMethods->xClose(own);
    }
    return session->main_opened || another_took_its_place(session->main_open_error)
               ? refuse_open(session, file, words::replaced_while_opened(), FailureKind::changed)
               : refuse_open(session, file, words::reused_descriptor());
  }
  if (own != file) {
    file->pMethods = &kRollbackViewMethods;
  }
  return SQLITE_OK;
}

int reader_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // An SQLite URI is handed over unchecked: so are its companions.
  VfsSession* session = active_session;
  sqlite3_vfs* base = base_of(vfs);
  const bool checked = name != nullptr && session != nullptr && session->file != nullptr &&
                       !session->file->given_as_uri;
  if (checked && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    return open_companion(session, name, file, flags, out_flags);
  }
  if (checked && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    return open_main(session, base, name, file, flags, out_flags);
  }
  return base->xOpen(base, name, file, flags, out_flags);
}

sqlite3_syscall_ptr system_open = nullptr;

// Every file SQLite opens for the reader, opened without blocking: should a named pipe have
// taken the inventory's place since it was checked, the open returns, and the check after it
// stops. For regular files the flag changes nothing, but that a file a share's server leased to
// a client is not waited for: other connections of the process open as SQLite does.
// During SQLite's open of the inventory, the descriptor it gets is looked at at once.
int open_without_blocking(const char* path, int flags, int mode) {
  VfsSession* session = active_session;
  const int fd = reinterpret_cast<int (*)(const char*, int, int)>(system_open)(
      path, flags | (session != nullptr ? O_NONBLOCK : 0), mode);
  if (session != nullptr && session->opening_main) {
    session->main_open_error =
        fd < 0 ? errno : status_now(*session->file, fd, session->main_status);
    session->main_opened = fd >= 0 && session->main_open_error == 0;
    if (fd >= 0) {
      read_exactly(*session->file, fd);
    }
  }
  return fd;
}

// The checked inventory's path is its real path, every link resolved at the look. SQLite's own
// resolving would look at the storage again, and fail where a link took the file's place
// meanwhile, with no cause; its open refuses a link there, which names it.
int reader_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  const VfsSession* session = active_session;
  if (session != nullptr && session->file != nullptr && !session->file->given_as_uri &&
      name != nullptr && session->file->real_path == name &&
      session->file->real_path.size() < static_cast<std::size_t>(size)) {
    std::memcpy(out, name, session->file->real_path.size() + 1);
    return SQLITE_OK;
  }
  sqlite3_vfs* base = base_of(vfs);
  return base->xFullPathname(base, name, size, out);
}

// Where the -wal's commits go on top of the file, SQLite must not take the -wal up itself; nor
// a -journal, which the looks before and after such a read judge, and which a share's writer may
// be deleting just then.
int reader_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  const VfsSession* session = active_session;
  if (session != nullptr && session->pages != nullptr && name != nullptr &&
      (session->file->real_path + "-wal" == name ||
       session->file->real_path + "-journal" == name)) {
    *result = 0;
    return SQLITE_OK;
  }
  sqlite3_vfs* base = base_of(vfs);
  return base->xAccess(base, name, flags, result);
}

// SQLite deletes a journal or -wal it takes for stale; the reader leaves every file as found.
int reader_delete(sqlite3_vfs*, const char*, int) {
  return SQLITE_IOERR_DELETE;
}

int reader_sleep(sqlite3_vfs* vfs, int microseconds) {
  VfsSession* session = active_session;
  if (session != nullptr) {
    const auto now = std::chrono::steady_clock::now();
    if (now + std::chrono::microseconds(microseconds) >= session->deadline) {
      if (session->deadline_met != nullptr) {
        *session->deadline_met = true;
      }
      return microseconds; // no more waiting: the retries end, and the deadline is named
    }
  }
  sqlite3_vfs* base = base_of(vfs);
  return base->xSleep(base, microseconds);
}

} // namespace

void set_vfs_session(VfsSession* session) {
  active_session = session;
}

const char* reader_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    sqlite3_vfs copy = *base;
    copy.pNext = nullptr;
    copy.zName = "varnel-reader";
    copy.pAppData = base;
    copy.szOsFile = std::max(static_cast<int>(sizeof(CompanionFile)),
                             static_cast<int>(sizeof(RollbackView)) + base->szOsFile);
    copy.xOpen = &reader_open;
    copy.xDelete = &reader_delete;
    copy.xAccess = &reader_access;
    copy.xFullPathname = &reader_full_pathname;
    copy.xSleep = &reader_sleep;
    system_open = base->xGetSystemCall(base, "open");
    if (system_open != nullptr) {
      base->xSetSystemCall(base, "open",
                           reinterpret_cast<sqlite3_syscall_ptr>(&open_without_blocking));
    }
    return copy;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? vfs.zName : nullptr;
}

} // namespace varnel::detail
