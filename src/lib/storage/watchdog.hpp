#pragma once

// The last resort of a load stuck in the kernel: one line, then the end of the process.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>

namespace varnel::detail {

// Ends the process with one line on standard error when a load is still running well past its
// deadline: a read or a look at a file on a share whose server stopped answering waits in the
// kernel, and one call of a formula of the file may compute inside SQLite, where no deadline of
// the reader's and no signal but the end of the process reaches it, and no stop can be thrown
// from there. The line tells the two apart by the read's thread: one that still uses processor
// time computes, one that uses none waits.
// Loads that end, or stop, in time never meet it. One watch serves the process: while one is
// armed, another changes nothing.
class Watchdog {
public:
  // Watches a call that was allowed `time_allowed` of a load's `load_deadline`, until
  // `deadline`, made on the thread that reads.
  Watchdog(const std::string& path, std::chrono::steady_clock::time_point deadline,
           std::chrono::milliseconds time_allowed, std::chrono::milliseconds load_deadline);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // How long past its deadline a load may still run before the process ends.
  static constexpr std::chrono::milliseconds kGrace{3'000};

private:
  bool armed_ = false;
  timer_t timer_{};
};

} // namespace varnel::detail
