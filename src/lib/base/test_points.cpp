/*
 * Keeps one process-wide action and its context in two atomics; reach() runs it synchronously on
 * the calling thread.
 */
#include "base/test_points.hpp"

#include <atomic>

namespace varnel::detail {
namespace {

std::atomic<TestAction> g_action{nullptr};
std::atomic<void*> g_context{nullptr};

} // namespace

void set_test_action(TestAction action, void* context) {
  // Stored before the action, so a thread that loads the new action does not find the earlier
  // context.
  g_context = context;
  g_action = action;
}

void reach(TestPoint point) {
  if (const TestAction action = g_action.load()) {
    action(point, g_context.load());
  }
}

} // namespace varnel::detail
