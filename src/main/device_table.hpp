#pragma once

#include "inventory.hpp"
#include "object_ref.hpp"

#include <gtk/gtk.h>
#include <vector>

namespace varnel {

// The device list store: twelve string columns, one per record field.
ObjectRef<GtkListStore> make_device_store();

struct DeviceTable {
  ObjectRef<GtkTreeView> view;
  std::vector<ObjectRef<GtkTreeViewColumn>> columns;
};

// The device table on `store`, with its twelve resizable, sortable text columns.
DeviceTable make_device_table(GtkListStore* store);

} // namespace varnel
