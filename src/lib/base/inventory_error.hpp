#pragma once

// A stop of the reader: its one-line diagnostic and its cause.

#include <stdexcept>
#include <string>
#include <utility>

namespace varnel {

// Why a load stopped.
enum class FailureKind {
  changed,       // the file changed, or another took its place, while it was opened or read
  incomplete,    // the file is shorter than its header says: still being written, or cut short
  deadline,      // the load ran out of time: a writer, a lock, slow storage or a long formula
  budget,        // the records, or a file read whole, outgrew what one load may hold
  refused_value, // a field that is not valid TEXT of at most the longest value read
  refused_file,  // the file, its schema or a file beside it is not one Varnel reads
  storage,       // the system refused to open, look at or read a file
  sqlite,        // SQLite reported the failure, in its own words
  memory,        // memory ran out
  setup,         // the SQLite library or the reader's file layer cannot serve a load
};

// A stop while reading the inventory. what() is the complete diagnostic, one line without
// control characters; the rest tells the failure apart without reading that text.
class InventoryError : public std::runtime_error {
public:
  InventoryError(const std::string& diagnostic, FailureKind kind, int sqlite_code = 0,
                 std::string table = {}, int column = -1)
      : std::runtime_error(diagnostic), kind_(kind), sqlite_code_(sqlite_code),
        table_(std::move(table)), column_(column) {}

  FailureKind kind() const { return kind_; }
  // SQLite's extended result code, or 0 when SQLite did not report the failure.
  int sqlite_code() const { return sqlite_code_; }
  // The table being read, empty when none was.
  const std::string& table() const { return table_; }
  // The index of the record query's column, or -1 when no column is to blame.
  int column() const { return column_; }

private:
  FailureKind kind_;
  int sqlite_code_;
  std::string table_;
  int column_;
};

} // namespace varnel
