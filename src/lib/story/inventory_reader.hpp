#pragma once

// get_tables and get_data under limits of the caller's: the tests' way in.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/read_limits.hpp"
#include "inventory.hpp"

#include <string>
#include <vector>

namespace varnel::detail {

// get_tables and get_data under the given limits; the public ones use the defaults.
std::vector<std::string> read_tables(const std::string& path, const ReadLimits& limits);
DeviceRecords read_data(const std::string& path, std::vector<std::string> tables,
                        const ReadLimits& limits);

} // namespace varnel::detail
