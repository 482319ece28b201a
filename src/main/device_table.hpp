#pragma once

#include "inventory.hpp"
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

// Column i shows store column i, titled with the database column it comes from. The titles
// point into kDeviceFields' literals, which end in a NUL.
inline constexpr std::array<ColumnDefinition, kDeviceFieldCount> kColumnDefinitions = [] {
  std::array<ColumnDefinition, kDeviceFieldCount> definitions{};
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    definitions[i] = {kDeviceFields[i].column.data(), static_cast<std::int32_t>(i)};
  }
  return definitions;
}();

// The device list store: twelve string columns, one per record field.
ObjectRef<GtkListStore> make_device_store();

struct DeviceTable {
  ObjectRef<GtkTreeView> view;
  std::vector<ObjectRef<GtkTreeViewColumn>> columns;
};

// The device table on `store`, with its twelve resizable, sortable text columns.
DeviceTable make_device_table(GtkListStore* store);

} // namespace varnel
