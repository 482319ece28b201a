#pragma once

// SQLite's functions whose one call may outlast the deadline, replaced by ones that do not.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <sqlite3.h>

namespace varnel::detail {

// Asked between pieces of a long search: true once the load has run out of time.
using PastDeadline = bool (*)(void* context);

// Replaces SQLite's replace(), instr() and trim(), ltrim() and rtrim() with a set on `db` with
// the same functions that stop at the deadline: one call over long values compares at every
// offset and may take seconds inside a single step, where the progress handler cannot see it.
// The few built-ins whose one call may run for minutes whatever is done (merging or
// pretty-printing JSON, unhex() with a set) are refused with their name instead. Where SQLite's
// own printf() and format() repeat a %c's character one at a time past the length limit (3.40),
// they answer at once where a %c alone reaches it; SQLite's own answers every other call.
bool install_bounded_functions(sqlite3* db, PastDeadline past_deadline, void* context);

} // namespace varnel::detail
