/*
 * Reports the exception in flight on standard error and ends the process; both functions belong
 * inside a catch block, since a bare rethrow with no exception in flight terminates.
 */
#include "stop.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace varnel {

std::string diagnostic_of_current_exception() {
  constexpr const char* kPrefix = "varnel: ";
  try {
    throw;
  } catch (const Stop& stop) {
    return stop.exact() ? stop.what() : kPrefix + std::string(stop.what());
  } catch (const std::exception& e) {
    return kPrefix + std::string(e.what());
  } catch (...) {
    return kPrefix + std::string("stopped by an unknown error");
  }
}

void exit_on_current_exception() noexcept {
  try {
    const std::string diagnostic = diagnostic_of_current_exception();
    std::fprintf(stderr, "%s\n", diagnostic.c_str());
  } catch (...) {
    // A fixed text needs no allocation, which may be what just failed.
    std::fputs("varnel: stopped, and out of memory for the diagnostic\n", stderr);
  }
  std::fflush(stderr);
  std::exit(kStopStatus);
}

} // namespace varnel
