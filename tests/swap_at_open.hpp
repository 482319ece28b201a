#pragma once

// Another file put at the inventory's path just as SQLite's own open of it runs, through the
// open the reader's file layer installed: the race between the reader's look and SQLite's open,
// forced rather than hoped for.

#include "storage/reader_vfs.hpp"

#include <cstddef>
#include <cstdio>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace varnel::fixture {

// While it lives, just before SQLite opens `opened`, links the next of `files` in turn under a
// fresh name and renames it over `replaced` (the same path, or the server's own of a share
// mounted there): once, or at every open.
class SwapAtOpen {
public:
  SwapAtOpen(std::string opened, std::string replaced, std::vector<std::string> files,
             bool every_open)
      : opened_(std::move(opened)), replaced_(std::move(replaced)), files_(std::move(files)),
        every_open_(every_open) {
    detail::reader_vfs(); // installs the reader's open, which this one wraps
    base_ = sqlite3_vfs_find(nullptr);
    readers_open_ = base_->xGetSystemCall(base_, "open");
    active_ = this;
    installed_ = base_->xSetSystemCall(base_, "open",
                                       reinterpret_cast<sqlite3_syscall_ptr>(&open)) == SQLITE_OK;
  }
  ~SwapAtOpen() {
    base_->xSetSystemCall(base_, "open", readers_open_);
    active_ = nullptr;
  }
  SwapAtOpen(const SwapAtOpen&) = delete;
  SwapAtOpen& operator=(const SwapAtOpen&) = delete;

  bool installed() const { return installed_; }
  // How many swaps SQLite's opens met.
  std::size_t swaps() const { return swaps_; }

private:
  static int open(const char* path, int flags, int mode) {
    SwapAtOpen* self = active_;
    if (self != nullptr && (self->every_open_ || self->swaps_ == 0) && self->opened_ == path) {
      const std::string& in = self->files_[self->swaps_++ % self->files_.size()];
      const std::string fresh = self->replaced_ + ".swapped-in";
      unlink(fresh.c_str());
      link(in.c_str(), fresh.c_str());
      std::rename(fresh.c_str(), self->replaced_.c_str());
    }
    return reinterpret_cast<int (*)(const char*, int, int)>(readers_open_)(path, flags, mode);
  }

  static inline SwapAtOpen* active_ = nullptr;
  std::string opened_;
  std::string replaced_;
  std::vector<std::string> files_;
  bool every_open_;
  std::size_t swaps_ = 0;
  bool installed_ = false;
  sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_syscall_ptr readers_open_ = nullptr;
};

} // namespace varnel::fixture
