#pragma once

#include "object_ref.hpp"

#include <array>
#include <cstdint>
#include <gtk/gtk.h>
#include <vector>

namespace varnel {

struct ColumnDefinition {
  const char* title;
  std::int32_t store_column;
};

// Column i shows store column i, titled with the database column it comes from.
inline constexpr std::array<ColumnDefinition, 12> kColumnDefinitions = {{
    {"kbwID", 0},
    {"serialNo", 1},
    {"vendor", 2},
    {"model", 3},
    {"cpuArch", 4},
    {"ramSize", 5},
    {"hddSize", 6},
    {"mac", 7},
    {"os", 8},
    {"hostName", 9},
    {"onLine", 10},
    {"notice", 11},
}};

// The device list store: twelve string columns, one per record field.
ObjectRef<GtkListStore> make_device_store();

struct DeviceTable {
  ObjectRef<GtkTreeView> view;
  std::vector<ObjectRef<GtkTreeViewColumn>> columns;
};

// The device table on `store`, with its twelve resizable, sortable text columns.
DeviceTable make_device_table(GtkListStore* store);

} // namespace varnel
