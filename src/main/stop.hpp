#pragma once

#include <stdexcept>

namespace varnel {

// A stop of the application shell; what() is the diagnostic for standard error.
class Stop : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Exit status of every stop.
inline constexpr int kStopStatus = 1;

// Writes the diagnostic of the exception in flight and ends the process with kStopStatus; for
// signal handlers, which must not let an exception reach GTK.
[[noreturn]] void exit_on_current_exception() noexcept;

// Writes `diagnostic` and a line feed to standard error.
void print_diagnostic(const char* diagnostic) noexcept;

} // namespace varnel
