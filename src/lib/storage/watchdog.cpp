#include "storage/watchdog.hpp"

#include "base/stop_words.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace varnel::detail {
namespace {

// The line written when the watch runs out, made before it is armed.
char g_line[4096];
std::atomic<std::size_t> g_line_size{0};
std::atomic<bool> g_busy{false};

// Ends every connection of the process, such as its window's to the display: a thread that waits
// for a share the kernel has already asked keeps the process, and all it holds open, until the
// share answers, so that its window would stay on screen, frozen, long after the end.
void end_connections() {
  DIR* open_files = opendir("/proc/self/fd");
  if (open_files == nullptr) {
    return;
  }
  const int own = dirfd(open_files);
  constexpr std::string_view kSocket = "socket:";
  while (const dirent* entry = readdir(open_files)) {
    // The link's text, not fstat: a look at a file on the share would wait like the load.
    char target[64];
    const ssize_t length = readlinkat(own, entry->d_name, target, sizeof target);
    if (length > 0 &&
        std::string_view(target, static_cast<std::size_t>(length)).substr(0, kSocket.size()) ==
            kSocket) {
      shutdown(std::atoi(entry->d_name), SHUT_RDWR);
    }
  }
  closedir(open_files);
}

// Runs on a thread of the timer's own: the thread of the load may wait in the kernel where only
// the end of the process reaches it, and _exit ends every thread.
void on_overdue(sigval) {
  const ssize_t written = write(STDERR_FILENO, g_line, g_line_size.load());
  static_cast<void>(written);
  end_connections();
  _exit(1);
}

} // namespace

Watchdog::Watchdog(const std::string& path, std::chrono::steady_clock::time_point deadline,
                   std::chrono::milliseconds time_allowed,
                   std::chrono::milliseconds load_deadline) {
  if (g_busy.exchange(true)) {
    return; // an outer load's watch is armed
  }
  armed_ = true;
  const std::string line =
      words::storage_stopped_answering(path, time_allowed, kGrace, load_deadline) + "\n";
  const std::size_t size = std::min(line.size(), sizeof g_line);
  std::memcpy(g_line, line.data(), size);
  g_line_size = size;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline + kGrace - std::chrono::steady_clock::now());
  itimerspec when{};
  const long long nanoseconds = std::max<long long>(left.count(), 1);
  when.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  // A timer of this process's own, made afresh: a forked child inherits none.
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = &on_overdue;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0) {
    timer_settime(timer_, 0, &when, nullptr);
  } else {
    armed_ = false;
    g_busy = false;
  }
}

Watchdog::~Watchdog() {
  if (!armed_) {
    return;
  }
  timer_delete(timer_);
  g_busy = false;
}

} // namespace varnel::detail
