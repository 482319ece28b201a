#include "inventory_file.hpp"

#include "diagnostic_text.hpp"
#include "inventory.hpp"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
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

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool in_wal_mode(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::array<char, 20> header{};
  const ssize_t got = pread(fd, header.data(), header.size(), 0);
  close(fd);
  return got > 0 && is_wal_header({header.data(), static_cast<std::size_t>(got)});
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

OpenTarget inspect_inventory_file(const std::string& path) {
  OpenTarget target{path};
  if (path.rfind("file:", 0) == 0) {
    return target;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return target; // missing or out of reach: SQLite's open says so, naming the path
  }
  if (!S_ISREG(st.st_mode)) {
    throw open_failure(path,
                       std::string("it is ") + file_kind(st.st_mode) + ", not a regular file");
  }
  struct statfs fs {};
  const bool fs_known = statfs(path.c_str(), &fs) == 0;
  // The kernel's files under /proc and /sys pose as empty regular files.
  if (fs_known && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    throw open_failure(path, "it is a file of the kernel (/proc or /sys), not a regular file");
  }
  target.had_wal = exists(path + "-wal");
  if (!in_wal_mode(path) || target.had_wal || exists(path + "-shm")) {
    return target;
  }
  // As the effective user, who is the one SQLite would create files for.
  const bool may_write_file = faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  const bool may_write_folder =
      faccessat(AT_FDCWD, folder_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (may_write_file && may_write_folder) {
    return target;
  }
  if (fs_known && (fs.f_flags & ST_RDONLY) != 0) {
    // Nothing can write it here, so every committed change is in the file itself.
    target.sqlite_name = file_uri(path) + "?mode=ro&immutable=1";
    return target;
  }
  throw open_failure(
      path, std::string("it is in WAL mode without its -shm index beside it, and this user may "
                        "not write ") +
                (may_write_file ? "its folder" : "it") +
                "; reading it would have to leave -wal and -shm files of this user there. Open "
                "it once as a user who may write it, or switch it to journal_mode=DELETE");
}

} // namespace varnel::detail
