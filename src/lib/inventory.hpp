#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A stop while reading the inventory; what() is the complete diagnostic, one line without
// control characters.
class InventoryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Names of the user tables of the SQLite file at `path`, in byte-wise name order.
std::vector<std::string> get_tables(const std::string& path);

// Every record of `tables`, table by table in the given order, all read from one snapshot of
// the file.
std::vector<DeviceRecord> get_data(const std::string& path, std::vector<std::string> tables);

} // namespace varnel
