#pragma once

// The records of one load, each packed into one allocation of its own.

#include "base/device_record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string_view>

namespace varnel {

// A list of DeviceRecord. Each record lies in one allocation of about the size of its texts,
// rather than twelve strings of 32 bytes and a heap block for each long one: records of
// school-like texts take less than half the memory, and fit in what a refreshed table's
// strings leave free. A caller that drops records off the front as it uses them gives their
// memory back while it goes; the list grows without ever copying its records.
class DeviceRecords {
public:
  class const_iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = DeviceRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = DeviceRecord;

    const_iterator() = default;
    DeviceRecord operator*() const { return (*records_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

  private:
    friend class DeviceRecords;
    const_iterator(const DeviceRecords* records, std::size_t index)
        : records_(records), index_(index) {}
    const DeviceRecords* records_ = nullptr;
    std::size_t index_ = 0;
  };

  std::size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return records_.empty(); }

  // Record `index` as a DeviceRecord of its own.
  DeviceRecord operator[](std::size_t index) const;
  DeviceRecord front() const { return (*this)[0]; }
  DeviceRecord back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Field `field` of record `index`, its bytes followed by a NUL, without a copy.
  std::string_view text(std::size_t index, std::size_t field) const {
    const char* packed = records_[index].get();
    const std::uint32_t begin = field == 0 ? 0 : end_offset(packed, field - 1) + 1;
    return {packed + kHeaderBytes + begin, end_offset(packed, field) - begin};
  }

  void push_back(const DeviceRecord& record);
  // A record of these texts, in field order.
  void push_back(const std::array<std::string_view, kDeviceFieldCount>& texts);
  // Drops the first `count` records.
  void pop_front(std::size_t count = 1);
  // Gives back the memory of record `index`, which is not read again; for a caller that uses
  // the records in an order of its own. The list keeps its size.
  void release(std::size_t index) { records_[index].reset(); }

  friend bool operator==(const DeviceRecords& a, const DeviceRecords& b);

private:
  // Each text's end offset from the start of the texts, then the twelve texts, each followed
  // by a NUL.
  using Packed = std::unique_ptr<char[]>;
  static constexpr std::size_t kHeaderBytes = kDeviceFieldCount * sizeof(std::uint32_t);
  static std::uint32_t end_offset(const char* packed, std::size_t field) {
    std::uint32_t end = 0;
    std::memcpy(&end, packed + field * sizeof end, sizeof end);
    return end;
  }
  std::deque<Packed> records_;
};

} // namespace varnel
