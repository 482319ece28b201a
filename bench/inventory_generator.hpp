#pragma once

#include <cstdint>
#include <string>

namespace varnel::bench {

// Writes an inventory of `records` device records spread over `tables` tables to `path`,
// with realistic values; the same seed gives the same file.
void generate_inventory(const std::string& path, std::int64_t records, int tables,
                        std::uint64_t seed);

} // namespace varnel::bench
