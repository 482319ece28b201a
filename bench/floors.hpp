#pragma once

// The floors each figure is measured against: the same work done as plainly as it can be.

#include "inventory.hpp"

#include <array>
#include <gtk/gtk.h>
#include <numeric>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace varnel::bench {

// The reading floor: the same statements on one bare connection, every value copied, nothing
// checked. `row` gets the twelve texts of each row.
template <typename Row> void bare_read(const std::string& path, Row&& row) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                     "'sqlite_%' ORDER BY 1",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  for (const auto& table : tables) {
    const std::string sql = "SELECT kbwID, serialNo, vendor, model, cpuArch, ramSize, hddSize, "
                            "mac, os, hostName, onLine, notice FROM \"" +
                            table + "\"";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      row(stmt);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

// bare_read into records, every value copied.
std::vector<DeviceRecord> bare_records(const std::string& path);

// The insert floor: one plain insert call per row, each value handed over as it is.
class BareInserter {
public:
  BareInserter() {
    std::iota(columns_.begin(), columns_.end(), 0);
    for (GValue& value : values_) {
      g_value_init(&value, G_TYPE_STRING);
    }
  }
  BareInserter(const BareInserter&) = delete;
  BareInserter& operator=(const BareInserter&) = delete;
  ~BareInserter() {
    for (GValue& value : values_) {
      g_value_unset(&value);
    }
  }

  // Appends a row whose value i is text_of(i).
  template <typename TextOf> void insert(GtkListStore* store, TextOf&& text_of) {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      g_value_set_static_string(&values_[i], text_of(i));
    }
    GtkTreeIter iter;
    gtk_list_store_insert_with_valuesv(store, &iter, -1, columns_.data(), values_.data(),
                                       static_cast<gint>(values_.size()));
  }

private:
  std::array<gint, kDeviceFieldCount> columns_;
  std::array<GValue, kDeviceFieldCount> values_{};
};

// Appends every record with one BareInserter call each.
void bare_insert(GtkListStore* store, const std::vector<DeviceRecord>& records);

} // namespace varnel::bench
