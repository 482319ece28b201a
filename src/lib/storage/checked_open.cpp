/*
 * Opens a path read-only and takes its status from the descriptor itself, so both concern the same
 * file; failures are returned as errno values.
 */
#include "storage/checked_open.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace varnel::detail {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    // `old` closes the previous descriptor at scope end.
    Descriptor old(std::exchange(fd_, other.release()));
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

CheckedOpen open_checked(const std::string& path) {
  CheckedOpen file;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; a final symlink fails with
  // ELOOP.
  file.fd = Descriptor(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.fd.open()) {
    file.open_error = errno;
  } else if (fstat(file.fd.get(), &file.status) != 0) {
    file.status_error = errno;
  }
  return file;
}

} // namespace varnel::detail
