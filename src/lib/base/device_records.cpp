#include "base/device_records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace varnel {

namespace {

std::uint32_t end_offset(const char* packed, std::size_t field) {
  std::uint32_t end = 0;
  std::memcpy(&end, packed + field * sizeof end, sizeof end);
  return end;
}

} // namespace

std::string_view DeviceRecords::text(std::size_t index, std::size_t field) const {
  const char* packed = records_[index].get();
  const std::uint32_t begin = field == 0 ? 0 : end_offset(packed, field - 1) + 1;
  return {packed + kHeaderBytes + begin, end_offset(packed, field) - begin};
}

DeviceRecord DeviceRecords::operator[](std::size_t index) const {
  DeviceRecord record;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    record.*kDeviceFields[i].member = text(index, i);
  }
  return record;
}

void DeviceRecords::push_back(const DeviceRecord& record) {
  std::size_t texts = 0;
  for (const DeviceField& field : kDeviceFields) {
    texts += (record.*field.member).size() + 1;
  }
  if (texts > std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();
  }
  Packed packed(new char[kHeaderBytes + texts]);
  char* out = packed.get() + kHeaderBytes;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    const std::string& value = record.*kDeviceFields[i].member;
    out = std::copy(value.begin(), value.end(), out);
    *out = '\0';
    const auto end = static_cast<std::uint32_t>(out - (packed.get() + kHeaderBytes));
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
