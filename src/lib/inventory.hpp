#pragma once

#include <array>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// One device row of the inventory, fields in the order of the record query.
struct DeviceRecord {
  std::string kbwID, serialNo, vendor, model, cpuArch, ramSize, hddSize, mac, os, hostName, onLine,
      notice;
};

// One field of a record and the database column it is read from.
struct DeviceField {
  std::string_view column;
  std::string DeviceRecord::*member;
};

// The one list of the fields, in order: field i holds column i of the record query and is shown
// in column i of the device table, titled with its column name.
inline constexpr std::array<DeviceField, 12> kDeviceFields = {{
    {"kbwID", &DeviceRecord::kbwID},
    {"serialNo", &DeviceRecord::serialNo},
    {"vendor", &DeviceRecord::vendor},
    {"model", &DeviceRecord::model},
    {"cpuArch", &DeviceRecord::cpuArch},
    {"ramSize", &DeviceRecord::ramSize},
    {"hddSize", &DeviceRecord::hddSize},
    {"mac", &DeviceRecord::mac},
    {"os", &DeviceRecord::os},
    {"hostName", &DeviceRecord::hostName},
    {"onLine", &DeviceRecord::onLine},
    {"notice", &DeviceRecord::notice},
}};
inline constexpr std::size_t kDeviceFieldCount = kDeviceFields.size();
static_assert(sizeof(DeviceRecord) == kDeviceFieldCount * sizeof(std::string),
              "every member of DeviceRecord is listed in kDeviceFields");

// What a stop of the reader was doing when it failed.
enum class FailureKind {
  open,       // opening the file or setting up the connection
  prepare,    // preparing a statement
  step,       // stepping a statement
  value,      // a value that is not valid TEXT
  budget,     // the records outgrew what one load may hold
  deadline,   // the load ran out of time
  file_check, // the file itself, looked at before SQLite opens it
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

// Names of the user tables of the SQLite file at `path`, in byte-wise name order.
std::vector<std::string> get_tables(const std::string& path);

// The records of one load. Each record has an allocation of its own, so that a caller that
// pops records off the front as it uses them gives their memory back while it goes, and the
// list grows without ever copying its records.
using DeviceRecords = std::deque<DeviceRecord>;

// Every record of `tables`, table by table in the given order, all read from one snapshot of
// the file.
DeviceRecords get_data(const std::string& path, std::vector<std::string> tables);

} // namespace varnel
