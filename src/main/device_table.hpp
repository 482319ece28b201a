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

// Takes the store off the table for as long as it lives, then gives it back: a table lets go
// of its rows one by one as the store is emptied and takes each new one in as it comes, but
// takes a whole store in at once, scrolled to its first rows, its header sort shown as before.
class ModelAway {
public:
  explicit ModelAway(GtkTreeView* view);
  ~ModelAway();
  ModelAway(const ModelAway&) = delete;
  ModelAway& operator=(const ModelAway&) = delete;

private:
  GtkTreeView* view_;
  ObjectRef<GtkTreeModel> model_;
};

} // namespace varnel
