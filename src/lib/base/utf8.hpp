#pragma once

// Where a byte string stops being valid UTF-8.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <cstddef>
#include <string_view>

namespace varnel::detail {

// Offset of the first byte that breaks UTF-8 in `bytes`, or npos when all of it is valid.
std::size_t find_invalid_utf8(std::string_view bytes);

} // namespace varnel::detail
