#include "inventory.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace varnel {
namespace {

DeviceRecord record_of(std::vector<std::string> texts) {
  DeviceRecord record;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    record.*kDeviceFields[i].member = texts[i];
  }
  return record;
}

bool same(const DeviceRecord& a, const DeviceRecord& b) {
  for (const DeviceField& field : kDeviceFields) {
    if (a.*field.member != b.*field.member) {
      return false;
    }
  }
  return true;
}

// Each record comes back field for field as it went in, whatever its texts hold, and each text
// ends in a NUL for the table's copy.
TEST(DeviceRecords, KeepEveryFieldByteForByte) {
  const std::vector<DeviceRecord> given = {
      record_of({}),
      record_of({"KBW-1", "PF0A", "Lenovo", "ThinkPad L14 Gen 3", "x86_64", "16 GB", "512 GB SSD",
                 "02:1a:00:00:00:00", "Debian 12", "pc-1", "ja", "Akku schwach, Display neu"}),
      record_of({std::string("a\0b", 3), "", std::string(1, '\0'), "Schüler-Gerät ✓", "", "", "",
                 "", "", "", "", std::string(100'000, 'x')}),
  };
  DeviceRecords records;
  for (const DeviceRecord& record : given) {
    records.push_back(record);
  }
  ASSERT_EQ(records.size(), given.size());
  for (std::size_t r = 0; r < given.size(); ++r) {
    EXPECT_TRUE(same(records[r], given[r])) << "record " << r;
    for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
      const std::string_view text = records.text(r, i);
      EXPECT_EQ(text, given[r].*kDeviceFields[i].member) << "record " << r << " field " << i;
      EXPECT_EQ(text.data()[text.size()], '\0') << "record " << r << " field " << i;
    }
  }
  std::size_t seen = 0;
  for (const DeviceRecord& record : records) {
    EXPECT_TRUE(same(record, given[seen])) << "record " << seen;
    ++seen;
  }
  EXPECT_EQ(seen, given.size());
}

// Dropping records off the front leaves the rest in order; equality looks at each field, so
// moving a byte across a field's end makes another record.
TEST(DeviceRecords, DropFromTheFrontAndCompareByField) {
  DeviceRecords records;
  DeviceRecords same_again;
  DeviceRecords shifted;
  for (const char* id : {"1", "2", "3", "4"}) {
    records.push_back(record_of({id, "ab", ""}));
    same_again.push_back(record_of({id, "ab", ""}));
    shifted.push_back(record_of({id, id[0] == '4' ? "a" : "ab", id[0] == '4' ? "b" : ""}));
  }
  EXPECT_TRUE(records == same_again);
  EXPECT_FALSE(records == shifted);

  records.pop_front(3);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records.front().kbwID, "4");
  records.pop_front(5);
  EXPECT_TRUE(records.empty());
}

} // namespace
} // namespace varnel
