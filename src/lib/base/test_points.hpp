#pragma once

// Moments of a load at which a test may act, to force a race.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

namespace varnel::detail {

// Moments of a load at which a test may act, to force a race it needs rather than hope for it.
// Varnel itself sets no action: reaching a point then costs one load of a pointer.
enum class TestPoint {
  read_before_proof, // a read without locks is done, and not yet proven one state
  snapshot_begun,    // a read transaction holds its snapshot, before the first record
  journal_looked_at, // a -journal beside the inventory was looked at, and is not yet judged
};

using TestAction = void (*)(TestPoint point, void* context);

// Sets the action run at every point on any thread, or none with nullptr.
void set_test_action(TestAction action, void* context);

// Runs the test's action, if one is set.
void reach(TestPoint point);

} // namespace varnel::detail
