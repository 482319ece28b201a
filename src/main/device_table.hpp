#pragma once

#include "column_widths.hpp"
#include "inventory.hpp"
#include "object_ref.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <vector>

namespace varnel {

// The device list store: twelve string columns, one per record field, sorted by the user's
// collation from keys made once per row.
ObjectRef<GtkListStore> make_device_store();

struct DeviceTable {
  ObjectRef<GtkTreeView> view;
  std::vector<ObjectRef<GtkTreeViewColumn>> columns;
  // Shared with the refresh handler, which sets them again after each fill.
  std::shared_ptr<ColumnWidths> widths;
};

// The device table on `store`, with its twelve resizable, sortable text columns: rows of one
// line each, of one height, in columns as wide as their texts.
DeviceTable make_device_table(GtkListStore* store);

} // namespace varnel
