/*
 * Composes the English text of the errors that end a load. stop() joins an opening chosen by the
 * task with a cause's detail and returns the finished InventoryError; the functions in `words`
 * supply those details as plain strings and keep no state. Some of them return fragments that
 * others complete: a companion file's name goes first in several messages, and a value's problem
 * goes last in value_refused(). The storage and formula messages written as the program ends bring
 * their own opening, so they don't go through stop(). Table names, column names and paths pass
 * through shown() or shown_path() before they are quoted.
 */
#include "base/stop_words.hpp"

#include "base/diagnostic_text.hpp"

#include <cstring>

namespace varnel::detail {
namespace {

// The cures that more than one cause shares.
constexpr std::string_view kCopyLocally = "copy it to a local disk and open the copy";
// Capitalised because it starts a sentence of its own, while kCopyLocally continues one after a
// semicolon or "or". None of these cures ends in a period, so a caller can go on after them.
constexpr std::string_view kRefreshOnceDone = "Press refresh once the writer is done";
constexpr std::string_view kAskTheOwner = "Let the inventory's owner check it";

// Reads task.table only for reading_table; for the other tasks it may stay empty. The result has
// no colon, which the callers add before the detail.
std::string opening_words(const Task& task, std::string_view path) {
  const std::string shown_in = "'" + shown_path(path) + "'";
  switch (task.doing) {
  case Doing::opening:
    return "cannot open inventory " + shown_in;
  case Doing::reading:
    return "cannot read inventory " + shown_in;
  case Doing::listing:
    return "cannot list the tables in " + shown_in;
  case Doing::reading_table:
    return "cannot read table '" + shown(task.table) + "' in " + shown_in;
  case Doing::beginning:
    return "cannot begin reading in " + shown_in;
  case Doing::ending:
    return "cannot end reading in " + shown_in;
  case Doing::closing:
    return "cannot close inventory " + shown_in;
  case Doing::setting_up:
    // Leaves the switch for the return below, so that each path returns a string. With no default
    // label, compilers that check switches over enums can warn when a new Doing has no words here.
    break;
  }
  return "cannot set up the connection in " + shown_in;
}

// A noun phrase made to follow "longer than", so that the messages about the value limit word it
// alike.
std::string value_limit(std::size_t max_value_bytes) {
  return "the " + size_text(max_value_bytes) + " Varnel reads";
}

// Puts SQLite's message in parentheses at the very end, after any cure in `cause`; `cause` should
// therefore not end in a period. The view is turned into a string first because std::string has no
// operator+ for a string_view before C++26.
std::string with_sqlite(std::string cause, std::string_view sqlite_error) {
  return cause + " (" + std::string(sqlite_error) + ")";
}

} // namespace

// Returns the error and leaves throwing it to the caller. The table name goes into the error as
// the raw task.table, whatever the task is, while the message holds the shown() form.
InventoryError stop(FailureKind cause, const Task& task, std::string_view path,
                    std::string_view detail, int sqlite_code, int column) {
  return InventoryError(opening_words(task, path) + ": " + std::string(detail), cause, sqlite_code,
                        task.table, column);
}

namespace words {

std::string path_holds_nul() {
  return "the path holds a NUL byte";
}

std::string path_too_long(std::size_t length, std::size_t longest) {
  return "its path is " + std::to_string(length) +
         " bytes long, and SQLite opens files by paths of at most " + std::to_string(longest) +
         " bytes; move or copy it to a folder with a shorter path";
}

// `error` must be an errno value saved right after the failed call, since calls in between may
// change errno. The returned string is a copy, so a later strerror() call that reuses its buffer
// can't alter it.
std::string system_refused(int error) {
  return std::strerror(error);
}

std::string cannot_be_read(int error) {
  return "it cannot be read: " + system_refused(error);
}

std::string share_connection_gone(int error) {
  return "the connection to the share it lies on is gone (" + system_refused(error) +
         "). Reconnect the share (in the file manager), then start Varnel again";
}

std::string status_unreadable() {
  return "its status cannot be read";
}

std::string folder_status_unreadable() {
  return "the status of its folder cannot be read";
}

std::string not_a_regular_file(const char* kind) {
  return std::string("it is ") + kind + ", not a regular file";
}

std::string kernel_file() {
  return "it is a file of the kernel (/proc or /sys), not a regular file";
}

// Ends in a space on purpose: the functions that take it as `named` append "is", "has" or
// "belongs" directly. Suffix "-wal" and path "/d/a.db-wal" give "its -wal file '/d/a.db-wal' ".
std::string companion_named(std::string_view suffix, std::string_view companion_path) {
  return "its " + std::string(suffix) + " file '" + shown_path(companion_path) + "' ";
}

std::string companion_not_regular(std::string_view named, const char* kind) {
  return std::string(named) + "is " + kind + ", not a regular file";
}

std::string companion_hard_links(std::string_view named, unsigned long links) {
  return std::string(named) + "has " + std::to_string(links) +
         " names (hard links), so it may be another file of its owner; SQLite's own has one. " +
         std::string(kAskTheOwner);
}

std::string companion_foreign_owner(std::string_view named, const char* name, unsigned long uid) {
  // The null test has to come first, because making a string or view from a null pointer is
  // undefined. Without a name, uid 1000 gives "belongs to the user with id 1000".
  const std::string owner =
      name != nullptr ? "'" + shown(name) + "'" : "with id " + std::to_string(uid);
  return std::string(named) + "belongs to the user " + owner +
         ", who may not write the inventory; SQLite would take it for the inventory's own, so "
         "nothing was read. " +
         std::string(kAskTheOwner);
}

std::string companion_cannot_open(std::string_view suffix, int error) {
  return "its " + std::string(suffix) + " file cannot be opened: " + system_refused(error);
}

std::string companion_status_unreadable(std::string_view suffix) {
  return "the status of its " + std::string(suffix) + " file cannot be read";
}

std::string wal_version_unknown(std::string_view named, std::uint32_t version,
                                std::uint32_t known) {
  return std::string(named) + "is of WAL format version " + std::to_string(version) +
         ", and SQLite reads version " + std::to_string(known) +
         " only: SQLite refuses to open the inventory with it, so nothing was read. " +
         std::string(kAskTheOwner);
}

std::string empty_beside_companion(std::string_view suffix, std::string_view companion_path) {
  return "it is empty, but a " + std::string(suffix) + " file '" + shown_path(companion_path) +
         "' lies beside it, which may hold its content; nothing was read or removed";
}

// `may_write_file` selects which missing permission is named: true blames the folder, where the
// -shm would have to be created, and false blames the inventory itself, without a word on the
// folder. The caller must already know that one of the two is not writable.
std::string wal_without_shm(bool may_write_file) {
  return std::string("it is in WAL mode without its -shm index beside it, and this user may not "
                     "write ") +
         (may_write_file ? "its folder" : "it") +
         "; reading it would have to leave a file of this user there. Let a user who may write "
         "it open it once, or let its owner switch it to journal_mode=DELETE";
}

std::string writer_stopped_mid_change(std::string_view journal_path,
                                      std::string_view sqlite_error) {
  return with_sqlite("a writer stopped in the middle of a change and left its -journal file '" +
                         shown_path(journal_path) +
                         "'; Varnel never rolls it back. Once no program uses the inventory, let "
                         "its owner open it once with sqlite3, which restores the last committed "
                         "state",
                     sqlite_error);
}

std::string replaced_while_opened() {
  return "the inventory changed while it was opened: another file took its place; nothing was "
         "read";
}

std::string companion_went_away(std::string_view suffix) {
  return "the inventory changed while it was opened: its " + std::string(suffix) +
         " file went away; nothing was read";
}

std::string changed_while_read() {
  return "the inventory changed while it was read; nothing of this load is shown";
}

// Both lists are differences worked out by the caller. came = {a, b, c} and went = {d} give "'a'
// and 2 more came, 'd' went". The name shown is the first in the vector, so the caller's order
// decides which one it is.
std::string tables_changed(const std::vector<std::string>& came,
                           const std::vector<std::string>& went) {
  // The first name of each side, and how many more: a list of names can be long.
  const auto named = [](const std::vector<std::string>& names, std::string_view what) {
    // The empty string tells the joining step below that this side has nothing to say; it also
    // keeps front() from being called on an empty vector, which is undefined.
    if (names.empty()) {
      return std::string();
    }
    std::string text = "'" + shown(names.front()) + "'";
    if (names.size() > 1) {
      text += " and " + std::to_string(names.size() - 1) + " more";
    }
    return text + " " + std::string(what);
  };
  std::string change = named(came, "came");
  const std::string gone = named(went, "went");
  // The conditional is evaluated before the append, so change.empty() still refers to the "came"
  // part alone. The comma goes in only when both sides have text; otherwise `gone` is appended as
  // it is, which adds nothing when it is empty.
  change += change.empty() || gone.empty() ? gone : ", " + gone;
  return "its tables changed after they were listed (" + change +
         "); nothing of this load is shown";
}

// Names both possible causes, a live writer and one that stopped, and so offers two cures: waiting
// helps with the first, a local copy is the other way out.
std::string writer_journal_until_deadline() {
  return "a writer's -journal lay beside it until the time for a load ran out: a program is "
         "writing it, or one stopped in the middle of a change. Varnel waits no longer and "
         "writes nothing there. " +
         std::string(kRefreshOnceDone) + ", or " + std::string(kCopyLocally);
}

std::string still_changing_at_deadline() {
  return "it was still changing when the time for a load ran out: a writer kept committing "
         "while it was read, so no one state of it could be read whole. " +
         std::string(kRefreshOnceDone);
}

// `allowed` is this read's share and `load_deadline` the whole load's time. With the default
// limits, a table list that overruns is reported with 6 s of the 20 s.
std::string out_of_time(std::chrono::milliseconds allowed, std::chrono::milliseconds load_deadline,
                        std::string_view sqlite_error) {
  return with_sqlite("the read took longer than its " + duration_text(allowed) + " of the " +
                         duration_text(load_deadline) + " Varnel allows for a load",
                     sqlite_error);
}

// A complete line with its own opening; given to stop() as a detail, it would carry two openings.
// The total is computed from the two parts so that the figures agree: allowed 14 s and grace 2 s
// read as 16 s after the start, 2 s past the 14 s.
std::string storage_stopped_answering(std::string_view path, std::chrono::milliseconds allowed,
                                      std::chrono::milliseconds grace,
                                      std::chrono::milliseconds load_deadline) {
  return opening_words({Doing::reading, {}}, path) +
         ": it still waited for the storage to answer " + duration_text(allowed + grace) +
         " after this read began, " + duration_text(grace) + " past the " + duration_text(allowed) +
         " it may take of the " + duration_text(load_deadline) +
         " Varnel allows for a load (a share whose server or connection is gone, or an NFS "
         "server that started less than two minutes ago, say); Varnel ends. Reconnect the "
         "share, or copy the inventory to a local disk, then start Varnel again";
}

// Same layout and arithmetic as storage_stopped_answering(), but with computing as the cause.
// SQLite calls its progress handler between virtual-machine instructions, so one long computation
// inside a single instruction isn't cut short by it.
std::string formula_computes_too_long(std::string_view path, std::chrono::milliseconds allowed,
                                      std::chrono::milliseconds grace,
                                      std::chrono::milliseconds load_deadline) {
  return opening_words({Doing::reading, {}}, path) + ": it still computed " +
         duration_text(allowed + grace) + " after this read began, " + duration_text(grace) +
         " past the " + duration_text(allowed) + " it may take of the " +
         duration_text(load_deadline) +
         " Varnel allows for a load: a formula of the file (a generated column or a default) "
         "that SQLite computes in one go; Varnel ends. Let the inventory's owner store plain text "
         "in that column instead of a formula";
}

std::string storage_too_slow(std::size_t done, std::size_t size, std::chrono::milliseconds spent) {
  return "the time for a load ran out with " + amount_text(done) + " of its " + amount_text(size) +
         " read in " + duration_text(spent) + ": the storage answers too slowly from here; " +
         std::string(kCopyLocally);
}

// The size found comes first and the header's second; swapping the two would still compile and
// would turn the message round.
std::string incomplete(std::size_t size, std::size_t size_in_header) {
  return "it is incomplete: still being written or cut short (" + amount_text(size) + " of the " +
         amount_text(size_in_header) +
         " its header gives it are there); nothing was read. Press refresh once it is copied "
         "whole, or restore it from a backup";
}

// Doesn't compare the sizes itself; the caller has found `size` above `largest`. The shared first
// part ends in "whole " so that both branches can go on with "into memory".
std::string too_large_to_copy(std::size_t size, std::size_t largest, bool local) {
  const std::string too_large =
      "it is " + size_text(size) + ", more than the " + size_text(largest) + " Varnel reads whole ";
  // The cure depends on the place: a local file needs its -wal cleared, since a local copy
  // wouldn't help, while a file elsewhere is to be copied to a local disk.
  if (local) {
    // A program's -wal with no commit in it: the file is read in place once it is gone.
    return too_large +
           "into memory while a -wal with no commit lies beside it; close the programs that "
           "have it open, or let a user who may write it open and close it once, then press "
           "refresh";
  }
  return too_large + "into memory from here; " + std::string(kCopyLocally);
}

std::string budget_exceeded(std::size_t records, std::size_t budget) {
  return "the " + std::to_string(records) + " records read so far exceed the " + size_text(budget) +
         " of memory Varnel lets one load take";
}

std::string formulas_need_more_memory(std::size_t budget, std::string_view sqlite_error) {
  return with_sqlite("its formulas (generated columns or defaults) need more memory than the " +
                         size_text(budget) +
                         " Varnel lets one load take. Let the inventory's owner store plain text "
                         "in those columns instead",
                     sqlite_error);
}

std::string memory_ran_out() {
  return "memory ran out";
}

// `problem` is a predicate without a subject, such as not_text() or not_utf8() returns. Column 3,
// "room" and not_text("INTEGER") give "column 3 'room' holds a value of storage class INTEGER, not
// TEXT". The column number is printed as passed, with no shift.
std::string value_refused(int column, std::string_view column_name, std::string_view problem) {
  return "column " + std::to_string(column) + " '" + shown(column_name) + "' " +
         std::string(problem);
}

std::string not_text(const char* storage_class) {
  return std::string("holds a value of storage class ") + storage_class + ", not TEXT";
}

std::string no_text() {
  return "gave no text (out of memory)";
}

// `at` is printed unchanged. An offset from find_invalid_utf8() counts from 0, so "ab" followed by
// the byte 0xFF reports byte 2; its npos means valid text and must not be passed here.
std::string not_utf8(std::size_t at) {
  return "holds text that is not valid UTF-8 (invalid sequence at byte " + std::to_string(at) + ")";
}

// Starts with a space and a parenthesis because it is appended to a finished message about a NULL.
// It names both a NULL result and an overlong value as possible causes.
std::string generated_column_gave_null(std::size_t max_value_bytes) {
  return " (a generated column: its expression gives NULL, or a value longer than " +
         value_limit(max_value_bytes) + ")";
}

std::string formula_default_gave_null() {
  return " (a record older than the column takes its default, and a default that is a formula "
         "gives NULL)";
}

// Nests the helpers: the limit completes the problem, value_refused() puts the column before it,
// and SQLite's message closes the line. value_too_long() is the form that names no column.
std::string value_too_long_in(int column, std::string_view column_name, std::size_t max_value_bytes,
                              std::string_view sqlite_error) {
  return with_sqlite(value_refused(column, column_name,
                                   "holds a value longer than " + value_limit(max_value_bytes)),
                     sqlite_error);
}

std::string value_too_long(std::size_t max_value_bytes, std::string_view sqlite_error) {
  return with_sqlite("a value is longer than " + value_limit(max_value_bytes), sqlite_error);
}

std::string schema_entry_too_long(std::size_t max_value_bytes, std::string_view sqlite_error) {
  return with_sqlite("a schema entry is longer than " + value_limit(max_value_bytes), sqlite_error);
}

std::string reads_a_view(std::string_view view, std::string_view sqlite_error) {
  return with_sqlite("it reads the view '" + shown(view) + "', and Varnel never reads views",
                     sqlite_error);
}

// In a sound database each table or index has a b-tree of its own, so two entries with one root
// page mean corruption. Views and triggers have no b-tree and store 0 or NULL there, so such
// entries must not be compared for this message.
std::string shared_root_page(std::string_view first, std::string_view second) {
  return "the schema entries '" + shown(first) + "' and '" + shown(second) +
         "' share one root page: the file is damaged (see PRAGMA quick_check)";
}

// On Unix, SQLite may keep a descriptor open and reuse it later, because closing any descriptor of
// a file drops the POSIX locks the process holds on it.
std::string reused_descriptor() {
  return "the inventory is open in this process already, so SQLite reused that descriptor and "
         "which file it reads cannot be told; nothing was read";
}

std::string not_multi_thread() {
  return "the SQLite library is not set up for multi-thread use";
}

std::string file_layer_unregistered() {
  return "the reader's file layer cannot be registered with SQLite";
}

// Several functions above have a parameter of the same name, which hides this function inside
// them. Code 5 with "database is locked" gives "SQLite error 5: database is locked".
std::string sqlite_error(int code, std::string_view message) {
  return "SQLite error " + std::to_string(code) + ": " + shown(message);
}

} // namespace words
} // namespace varnel::detail
