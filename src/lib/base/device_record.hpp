#pragma once

// The record the reader hands the shell, and the one list of its fields.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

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

} // namespace varnel
