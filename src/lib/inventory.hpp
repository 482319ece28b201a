#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnel {

// One device row of the inventory, fields in the order of the record query.
struct DeviceRecord {
  std::string kbwID, serialNo, vendor, model, cpuArch, ramSize, hddSize, mac, os, hostName, onLine,
      notice;
};

// The fields in order: field i holds column i of the record query and of the device table.
inline constexpr std::array<std::string DeviceRecord::*, 12> kDeviceFields = {
    &DeviceRecord::kbwID,   &DeviceRecord::serialNo, &DeviceRecord::vendor,  &DeviceRecord::model,
    &DeviceRecord::cpuArch, &DeviceRecord::ramSize,  &DeviceRecord::hddSize, &DeviceRecord::mac,
    &DeviceRecord::os,      &DeviceRecord::hostName, &DeviceRecord::onLine,  &DeviceRecord::notice};

// A stop while reading the inventory; what() is the complete diagnostic.
class InventoryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Names of the user tables of the SQLite file at `path`, in byte-wise name order.
std::vector<std::string> get_tables(const std::string& path);

// Every record of `tables`, table by table in the given order.
std::vector<DeviceRecord> get_data(const std::string& path, std::vector<std::string> tables);

} // namespace varnel
