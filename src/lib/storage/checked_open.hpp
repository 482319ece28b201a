#pragma once

// How the reader opens the inventory and every file beside it: one flag set, one rule for a
// file removed as it was opened, one owner of the descriptor.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace varnel::detail {

// An open file descriptor, closed with its owner; -1 for none.
class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Hands the descriptor over to a caller who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_ = -1;
};

// Whether `status` shows a file with no name left: its last name was removed as it was looked
// at. A writer's -journal or -wal goes so when its writer ends; what it held is in the file then.
inline bool no_name_left(const struct stat& status) {
  return status.st_nlink == 0;
}

// Whether `error`, met opening a path whose links were all resolved or looking at what was
// opened, shows that another file took the file's place since it was looked up: a link (SQLite's
// own open of the inventory refuses links too), or, on a share (NFS), a file whose handle the
// server no longer knows.
inline bool another_took_its_place(int error) {
  return error == ELOOP || error == ESTALE;
}

// A file as the reader opened it.
struct CheckedOpen {
  Descriptor fd;
  struct stat status {};
  int open_error = 0;   // errno of the open, 0 if it opened
  int status_error = 0; // errno of fstat on the opened file, 0 if it answered

  bool opened() const { return open_error == 0 && status_error == 0; }
  // Not there: absent, or removed as it was opened.
  bool gone() const { return open_error == ENOENT || (opened() && no_name_left(status)); }
};

// Opens `path` read-only, without blocking (a named pipe would otherwise hold the open until a
// writer comes), without following a link (every link of the inventory's path is resolved
// first, so a link there took a file's place since), and closed on exec; then asks fstat what
// was opened.
CheckedOpen open_checked(const std::string& path);

} // namespace varnel::detail
