#pragma once

#include <stdexcept>
#include <string>

namespace varnel {

// A stop of the application shell; what() is the diagnostic for standard error.
class Stop : public std::runtime_error {
public:
  // A diagnostic, which gets the program's name in front like every other one.
  explicit Stop(const std::string& diagnostic) : std::runtime_error(diagnostic) {}

  // A message the user sees exactly as given, such as "Please select a file!".
  static Stop exact(const std::string& message) {
    Stop stop(message);
    stop.exact_ = true;
    return stop;
  }
  bool exact() const { return exact_; }

private:
  bool exact_ = false;
};

// Exit status of every stop.
inline constexpr int kStopStatus = 1;

// The line standard error gets for the exception in flight: "varnel: " and its what(), or the
// exact text of an exact Stop.
std::string diagnostic_of_current_exception();

// Writes the diagnostic of the exception in flight and ends the process with kStopStatus. The
// one way a stop ends the program: from main and from every signal handler, which must not
// let an exception reach GTK.
[[noreturn]] void exit_on_current_exception() noexcept;

} // namespace varnel
