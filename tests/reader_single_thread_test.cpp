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
  testing::TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  { std::ofstream touch(db); }
  try {
    get_tables(db);
    FAIL() << "single-thread SQLite accepted";
  } catch (const InventoryError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("multi-thread"));
  }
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
