/*
 * Runs bindfs as a child process that shows one new folder of the test's directory at another, and
 * reaches that process by its pid. mount() has to come first: until it starts the child, the pid
 * and the byte count are 0.
 */
#include "share_mounts.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace varnel::fixture {

std::optional<std::string> BindfsMount::missing() {
  if (geteuid() != 0 || std::system("command -v bindfs >/dev/null") != 0 ||
      access("/dev/fuse", R_OK | W_OK) != 0) {
    return "needs root, bindfs and /dev/fuse for a FUSE mount";
  }
  return std::nullopt;
}

std::optional<std::string> BindfsMount::mount(const TempDir& dir) {
  server_folder_ = dir.file("share");
  mounted_folder_ = dir.file("mount");
  std::filesystem::create_directory(server_folder_);
  std::filesystem::create_directory(mounted_folder_);
  // In the foreground, so that the test knows the file system's process.
  bindfs_.emplace([&] {
    execlp("bindfs", "bindfs", "-f", server_folder_.c_str(), mounted_folder_.c_str(), nullptr);
    // Reached only when exec fails; it ends the child without running the test's own exit
    // handlers.
    _exit(127);
  });
  if (!bindfs_->ready() || !wait_for([&] { return fuse_mounted(mounted_folder_); })) {
    return "bindfs did not mount";
  }
  return std::nullopt;
}

BindfsMount::~BindfsMount() {
  if (bindfs_) {
    // A test may have left the process stopped, and a stopped file system answers no request, so
    // it is woken before the unmount.
    kill(bindfs_->pid(), SIGCONT);
    unmount_fuse(mounted_folder_);
  }
}

std::uint64_t BindfsMount::bytes_served() const {
  return bindfs_ ? bytes_read_by(bindfs_->pid()) : 0;
}

void BindfsMount::end_server() {
  if (bindfs_) {
    kill(bindfs_->pid(), SIGKILL);
  }
  wait_for([&] { return !fuse_mounted(mounted_folder_); });
}

pid_t BindfsMount::pid() const {
  return bindfs_ ? bindfs_->pid() : 0;
}

} // namespace varnel::fixture
