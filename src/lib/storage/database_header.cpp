/*
 * Judges a file by header bytes already in memory, with no reads of its own. The size the header
 * promises is worked out first and held against the real size; a gap becomes an error that is
 * returned, not thrown, so the caller must throw it.
 */
#include "storage/database_header.hpp"

namespace varnel::detail {
namespace {

// The length is given because the 16th byte is a NUL, which a plain C string would drop.
constexpr std::string_view kMagic("SQLite format 3\0", 16);

// Checks no bounds: callers test the header's length first.
std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

} // namespace

bool is_wal_header(std::string_view header) {
  return header.size() >= 20 && header.substr(0, 16) == kMagic && header[18] == 2 &&
         header[19] == 2;
}

std::optional<std::uint64_t> size_in_header(std::string_view header) {
  if (header.size() < kDatabaseHeaderBytes || header.substr(0, 16) != kMagic) {
    return std::nullopt;
  }
  // A power of two from 512 to 32768, or 1 for 65536.
  std::uint32_t page_size = big_endian(header, 16, 2);
  page_size = page_size == 1 ? 65536 : page_size;
  // Zero passes this test too; the lower bound of 512 rejects it.
  const bool power_of_two = (page_size & (page_size - 1)) == 0;
  const std::uint32_t change_counter = big_endian(header, 24, 4);
  const std::uint32_t page_count = big_endian(header, 28, 4);
  const std::uint32_t version_valid_for = big_endian(header, 92, 4);
  if (page_size < 512 || !power_of_two || page_count == 0 || change_counter != version_valid_for) {
    return std::nullopt;
  }
  // Widened before multiplying: 65536 times 65536 pages would wrap to 0 in 32 bits.
  return std::uint64_t{page_size} * page_count;
}

std::optional<Shortfall> shortfall(std::string_view header, std::uint64_t size) {
  const auto promised = size_in_header(header);
  // Ten pages of 4096 promise 40960 bytes, so a size of 36864 falls short.
  if (!promised || size >= *promised) {
    return std::nullopt;
  }
  return Shortfall{size, *promised};
}

InventoryError incomplete(std::string_view path, const Task& task, const Shortfall& short_by,
                          int sqlite_code) {
  return stop(FailureKind::incomplete, task, path,
              words::incomplete(static_cast<std::size_t>(short_by.size),
                                static_cast<std::size_t>(short_by.size_in_header)),
              sqlite_code);
}

} // namespace varnel::detail
