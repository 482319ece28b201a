/*
 * Packs each record into one heap block, 32-bit end offsets first and then the texts, and rebuilds
 * it through text(). Both push_back() overloads end in the same packing code, and kDeviceFields
 * fixes the field order in both directions. Indexes are not checked, and a released record must
 * not be read again, by operator== either.
 */
#include "base/device_records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace varnel {

DeviceRecord DeviceRecords::operator[](std::size_t index) const {
  DeviceRecord record;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    record.*kDeviceFields[i].member = text(index, i);
  }
  return record;
}

void DeviceRecords::push_back(const DeviceRecord& record) {
  std::array<std::string_view, kDeviceFieldCount> texts;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    texts[i] = record.*kDeviceFields[i].member;
  }
  push_back(texts);
}

void DeviceRecords::push_back(const std::array<std::string_view, kDeviceFieldCount>& texts) {
  std::size_t size = 0;
  for (const std::string_view text : texts) {
    size += text.size() + 1;
  }
  // The sum counts a NUL for each text, so once it fits 32 bits, every end offset below fits too.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();
  }
  Packed packed(new char[kHeaderBytes + size]);
  char* const start = packed.get() + kHeaderBytes;
  char* out = start;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    out = std::copy(texts[i].begin(), texts[i].end(), out);
    *out = '\0';
    // Taken before the NUL is stepped over: texts "ab" and "" end at 2 and 3, so text() finds the
    // second at 3 with length 0.
    const auto end = static_cast<std::uint32_t>(out - start);
    std::memcpy(packed.get() + i * sizeof end, &end, sizeof end);
    ++out;
  }
  records_.push_back(std::move(packed));
}

void DeviceRecords::pop_front(std::size_t count) {
  records_.erase(records_.begin(),
                 records_.begin() + static_cast<std::ptrdiff_t>(std::min(count, size())));
}

bool operator==(const DeviceRecords& a, const DeviceRecords& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t r = 0; r < a.size(); ++r) {
    for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
      if (a.text(r, i) != b.text(r, i)) {
        return false;
      }
    }
  }
  return true;
}

} // namespace varnel
