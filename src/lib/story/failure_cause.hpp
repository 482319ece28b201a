#pragma once

// The true cause of a failed read, where SQLite's own words do not name it.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "sql/sqlite_connection.hpp"
#include "sql/text_value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace varnel::detail {

// These name the cause of a failed read where SQLite's own words do not. They decide on the
// failure's kind and SQLite code and on the schema, never on the text of a message; they run
// only after a failure, never throw, and leave the first stop as it was when they find nothing.

// A failure while listing the tables.
InventoryError explain_list_failure(const Connection& connection, const InventoryError& error);

// A failure while reading `task.table`, in preparing its query or, `stepping`, in reading its
// rows: a value or schema entry over the length limit, or a virtual table that reads a view.
InventoryError explain_table_failure(const Connection& connection, const Task& task,
                                     const InventoryError& error, bool stepping);

// A NULL, which a generated column gives for a value over the length limit, and a formula
// default for a record older than its column.
InventoryError explain_refused_value(const Connection& connection, const RefusedValue& refused);

// The table named by the content= option of a CREATE VIRTUAL TABLE statement, if it has one.
std::optional<std::string> content_table_of(std::string_view create_sql);

} // namespace varnel::detail
