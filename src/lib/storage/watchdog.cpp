#include "storage/watchdog.hpp"

#include "base/stop_words.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <pthread.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace varnel::detail {
namespace {

// The lines written when the watch runs out, made before it is armed: the read's thread still
// waiting for the storage, or still computing.
char g_waiting_line[4096];
std::atomic<std::size_t> g_waiting_line_size{0};
char g_computing_line[4096];
std::atomic<std::size_t> g_computing_line_size{0};
std::atomic<bool> g_busy{false};
// The processor time of the read's thread.
clockid_t g_read_clock{};
std::atomic<bool> g_read_clock_known{false};

// How long the watch looks at the read's thread before it tells computing from waiting, and the
// processor time the thread then uses at least if it computes: a thread that waits in the
// kernel uses none, and one that computes gets a fair share of a processor even on a busy
// machine.
constexpr long kLookNanoseconds = 250'000'000;
constexpr long kComputingNanoseconds = 10'000'000;

long long nanoseconds_of(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) {
    return -1;
  }
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether the read's thread computes rather than waits: its processor time goes on.
bool read_computes() {
  if (!g_read_clock_known) {
    return false;
  }
  const long long before = nanoseconds_of(g_read_clock);
  timespec look{0, kLookNanoseconds};
  while (nanosleep(&look, &look) != 0) {
  }
  const long long after = nanoseconds_of(g_read_clock);
  return before >= 0 && after - before >= kComputingNanoseconds;
}

void keep(const std::string& line, char* into, std::size_t room, std::atomic<std::size_t>& size) {
  const std::size_t kept = std::min(line.size(), room);
  std::memcpy(into, line.data(), kept);
  size = kept;
}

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
  const bool computing = read_computes();
  const ssize_t written = computing
                              ? write(STDERR_FILENO, g_computing_line, g_computing_line_size.load())
                              : write(STDERR_FILENO, g_waiting_line, g_waiting_line_size.load());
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
  keep(words::storage_stopped_answering(path, time_allowed, kGrace, load_deadline) + "\n",
       g_waiting_line, sizeof g_waiting_line, g_waiting_line_size);
  keep(words::formula_computes_too_long(path, time_allowed, kGrace, load_deadline) + "\n",
       g_computing_line, sizeof g_computing_line, g_computing_line_size);
  // The thread that arms the watch is the read's.
  g_read_clock_known = pthread_getcpuclockid(pthread_self(), &g_read_clock) == 0;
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
