#pragma once

// The words of every stop the reader makes.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/inventory_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Every word of every stop: the first words of a line, which say what the load was doing, and
// each cause's text with its cure. A new stop gets its words here, with its cause; the README's
// table of messages follows this file.
namespace varnel::detail {

// What the load was doing when it stopped.
enum class Doing {
  opening,       // "cannot open inventory '<path>'"
  reading,       // "cannot read inventory '<path>'"
  listing,       // "cannot list the tables in '<path>'"
  reading_table, // "cannot read table '<table>' in '<path>'"
  beginning,     // "cannot begin reading in '<path>'"
  ending,        // "cannot end reading in '<path>'"
  closing,       // "cannot close inventory '<path>'"
  setting_up,    // "cannot set up the connection in '<path>'"
};

// What a statement or a look at the file is for, as its stop names it.
struct Task {
  Doing doing;
  std::string table; // raw name, for reading_table
};

// The stop "<what the task was> '<path>': <detail>", for `cause`.
InventoryError stop(FailureKind cause, const Task& task, std::string_view path,
                    std::string_view detail, int sqlite_code = 0, int column = -1);

// The causes' texts, in the order of the README's table of messages ("When Varnel stops").
namespace words {

// A value that is not TEXT, or not UTF-8: "column <n> '<name>' <problem>".
std::string value_refused(int column, std::string_view column_name, std::string_view problem);
std::string not_text(const char* storage_class);
std::string no_text();
std::string not_utf8(std::size_t at);

// SQLite's own: "SQLite error <code>: <message>".
std::string sqlite_error(int code, std::string_view message);

// The file itself.
std::string path_too_long(std::size_t length, std::size_t longest);
std::string system_refused(int error); // the system's own words for errno `error`
std::string path_holds_nul();
std::string not_a_regular_file(const char* kind);
std::string kernel_file();

// Files beside it: "its <suffix> file '<path>' " and what is wrong with it.
std::string companion_named(std::string_view suffix, std::string_view companion_path);
std::string companion_not_regular(std::string_view named, const char* kind);
std::string companion_hard_links(std::string_view named, unsigned long links);
// The owner by name, or by number when the user database does not know him (`name` null).
std::string companion_foreign_owner(std::string_view named, const char* name, unsigned long uid);
std::string companion_cannot_open(std::string_view suffix, int error);
std::string companion_status_unreadable(std::string_view suffix);
std::string wal_version_unknown(std::string_view named, std::uint32_t version, std::uint32_t known);

// Writers at work until the deadline.
std::string writer_journal_until_deadline();
std::string still_changing_at_deadline();

// The storage.
std::string cannot_be_read(int error);
std::string share_connection_gone(int error);
std::string status_unreadable();
std::string folder_status_unreadable();
// The whole line, written as the program ends.
std::string storage_stopped_answering(std::string_view path, std::chrono::milliseconds allowed,
                                      std::chrono::milliseconds grace,
                                      std::chrono::milliseconds load_deadline);
std::string formula_computes_too_long(std::string_view path, std::chrono::milliseconds allowed,
                                      std::chrono::milliseconds grace,
                                      std::chrono::milliseconds load_deadline);

// Read too slowly for a load: `done` of `size` bytes in `spent`.
std::string storage_too_slow(std::size_t done, std::size_t size, std::chrono::milliseconds spent);
std::string incomplete(std::size_t size, std::size_t size_in_header);

// `local`: a file on a local disk, copied only while a -wal with no commit lies beside it.
std::string too_large_to_copy(std::size_t size, std::size_t largest, bool local);
std::string empty_beside_companion(std::string_view suffix, std::string_view companion_path);

// Changes under the load.
std::string replaced_while_opened();
std::string companion_went_away(std::string_view suffix);
std::string changed_while_read();
// The user tables when the records were read, against the list the load was handed.
std::string tables_changed(const std::vector<std::string>& came,
                           const std::vector<std::string>& went);

std::string wal_without_shm(bool may_write_file);
std::string writer_stopped_mid_change(std::string_view journal_path, std::string_view sqlite_error);

// Longer than the longest value Varnel reads.
std::string value_too_long_in(int column, std::string_view column_name, std::size_t max_value_bytes,
                              std::string_view sqlite_error);
std::string value_too_long(std::size_t max_value_bytes, std::string_view sqlite_error);
std::string schema_entry_too_long(std::size_t max_value_bytes, std::string_view sqlite_error);
// Added to a NULL's stop where a formula gave it.
std::string generated_column_gave_null(std::size_t max_value_bytes);
std::string formula_default_gave_null();

std::string shared_root_page(std::string_view first, std::string_view second);

// Memory and time.
std::string budget_exceeded(std::size_t records, std::size_t budget);
std::string memory_ran_out();
std::string formulas_need_more_memory(std::size_t budget, std::string_view sqlite_error);
std::string out_of_time(std::chrono::milliseconds allowed, std::chrono::milliseconds load_deadline,
                        std::string_view sqlite_error);

// (The functions Varnel does not compute say so in their own table, in the SQL layer.)
std::string reads_a_view(std::string_view view, std::string_view sqlite_error);

// What no inventory causes: this process or its SQLite library.
std::string reused_descriptor();
std::string not_multi_thread();
std::string file_layer_unregistered();

} // namespace words
} // namespace varnel::detail
