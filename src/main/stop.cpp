#include "stop.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace varnel {

void print_diagnostic(const char* diagnostic) noexcept {
  std::fprintf(stderr, "%s\n", diagnostic);
  std::fflush(stderr);
}

void exit_on_current_exception() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    print_diagnostic(e.what());
  } catch (...) {
    print_diagnostic("varnel: stopped by an unknown error");
  }
  std::exit(kStopStatus);
}

} // namespace varnel
