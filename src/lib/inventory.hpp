#pragma once

// The inventory reader as the shell sees it: the only header of the reader it includes.

#include "base/device_record.hpp"
#include "base/device_records.hpp"
#include "base/inventory_error.hpp"

#include <string>
#include <vector>

namespace varnel {

// Names of the user tables of the SQLite file at `path`, in byte-wise name order.
std::vector<std::string> get_tables(const std::string& path);

// Every record of `tables`, table by table in the given order, all read from one snapshot of
// the file.
DeviceRecords get_data(const std::string& path, std::vector<std::string> tables);

} // namespace varnel
