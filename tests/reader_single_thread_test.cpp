// SQLite switched to single-thread mode before first use must be refused by the reader.
#include "inventory.hpp"
#include "inventory_fixture.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace varnel {
namespace {

TEST(ReaderSingleThread, OpenIsRefused) {
  fixture::TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  { std::ofstream touch(db); }
  EXPECT_THAT(fixture::stop_message([&] { get_tables(db); }), ::testing::HasSubstr("multi-thread"));
}

} // namespace
} // namespace varnel

int main(int argc, char** argv) {
  if (sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK) {
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
