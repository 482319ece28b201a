#include "storage/fresh_look.hpp"

#include "base/stop_words.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel::detail {

void read_failed(const std::string& path, const InventoryFile& file, int error) {
  const bool gone = !file.locks_trusted && share_connection_lost(error, file.fd);
  throw stop(FailureKind::storage, {Doing::opening, {}}, path,
             gone ? words::share_connection_gone(error) : words::cannot_be_read(error),
             SQLITE_IOERR);
}

namespace {

std::uint64_t size_of(const std::string& path, const InventoryFile& file, int fd) {
  struct statx now {};
  const int sync = file.locks_trusted ? AT_STATX_SYNC_AS_STAT : AT_STATX_FORCE_SYNC;
  if (statx(fd, "", AT_EMPTY_PATH | sync, STATX_SIZE, &now) != 0) {
    read_failed(path, file, errno);
  }
  return now.stx_size;
}

void forget_cached(const InventoryFile& file, int fd) {
  // A local file's cache is the file; only a mount's may be out of date.
  if (!file.locks_trusted) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
}

} // namespace

std::uint64_t size_now(const std::string& path, const InventoryFile& file) {
  return size_of(path, file, file.fd);
}

void forget_cached(const InventoryFile& file) {
  forget_cached(file, file.fd);
}

std::string header_now(const std::string& path, const InventoryFile& file) {
  std::string header(kDatabaseHeaderBytes, '\0');
  ssize_t got = 0;
  while ((got = pread(file.fd, header.data(), header.size(), 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    read_failed(path, file, errno);
  }
  header.resize(static_cast<std::size_t>(got));
  return header;
}

std::string header_again(const std::string& path, const InventoryFile& file) {
  forget_cached(file);
  // Without read-ahead, the kernel fetches the header's page alone.
  if (!file.locks_trusted) {
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_RANDOM);
  }
  std::string header = header_now(path, file);
  if (!file.locks_trusted) {
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_NORMAL);
  }
  return header;
}

std::uint64_t companion_size_now(const std::string& path, const InventoryFile& file, int fd) {
  forget_cached(file, fd);
  return size_of(path, file, fd);
}

std::optional<Shortfall> shortfall_now(const std::string& path, const InventoryFile& file) {
  const std::string header = header_again(path, file);
  return shortfall(header, size_now(path, file));
}

} // namespace varnel::detail
