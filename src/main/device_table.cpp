#include "device_table.hpp"

#include "collated_sort.hpp"

#include <array>

namespace varnel {
namespace {

// Shown or restyled, the headers may need other widths than before.
void fit_widths(GtkWidget*, gpointer widths) {
  (*static_cast<std::shared_ptr<ColumnWidths>*>(widths))->fit();
}

void release_widths(gpointer widths, GClosure*) {
  delete static_cast<std::shared_ptr<ColumnWidths>*>(widths);
}

} // namespace

ObjectRef<GtkListStore> make_device_store() {
  std::array<GType, kDeviceFieldCount> types;
  types.fill(G_TYPE_STRING);
  auto store = ObjectRef<GtkListStore>::adopt(
      gtk_list_store_newv(static_cast<gint>(types.size()), types.data()));
  sort_by_collation_keys(store.get());
  return store;
}

DeviceTable make_device_table(GtkListStore* store) {
  DeviceTable table;
  table.view = ObjectRef<GtkTreeView>::sink(
      GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store))));
  // Column i shows store column i, titled with the database column it comes from; the titles
  // are kDeviceFields' literals, which end in a NUL.
  for (gint i = 0; i < static_cast<gint>(kDeviceFieldCount); ++i) {
    auto column = ObjectRef<GtkTreeViewColumn>::sink(gtk_tree_view_column_new());
    auto renderer = ObjectRef<GtkCellRenderer>::sink(gtk_cell_renderer_text_new());
    gtk_tree_view_column_set_title(column.get(),
                                   kDeviceFields[static_cast<std::size_t>(i)].column.data());
    gtk_tree_view_column_set_resizable(column.get(), TRUE);
    // Widths of the program's own (ColumnWidths), so that no row needs measuring.
    gtk_tree_view_column_set_sizing(column.get(), GTK_TREE_VIEW_COLUMN_FIXED);
    // A text with a line break stays on its row's one line, the break shown as a mark; one
    // too wide for its column ends in "…" rather than being cut off unseen.
    g_object_set(renderer.get(), "single-paragraph-mode", TRUE, "ellipsize", PANGO_ELLIPSIZE_END,
                 nullptr);
    gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(column.get()), renderer.get(), TRUE);
    gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(column.get()), renderer.get(), "text", i);
    gtk_tree_view_column_set_clickable(column.get(), TRUE);
    gtk_tree_view_column_set_sort_column_id(column.get(), i);
    gtk_tree_view_append_column(table.view.get(), column.get());
    table.columns.push_back(std::move(column));
  }
  gtk_tree_view_set_fixed_height_mode(table.view.get(), TRUE);
  table.widths = std::make_shared<ColumnWidths>(table.view.get());
  // Until the first fill, each column as wide as its header.
  table.widths->apply();
  // The table holds the widths weakly held in turn, so that nothing keeps the other alive.
  for (const char* signal : {"map", "style-updated"}) {
    g_signal_connect_data(table.view.get(), signal, G_CALLBACK(fit_widths),
                          new std::shared_ptr<ColumnWidths>(table.widths), release_widths,
                          GConnectFlags{});
  }
  return table;
}

ModelAway::ModelAway(GtkTreeView* view)
    : view_(view), model_(ObjectRef<GtkTreeModel>::share(gtk_tree_view_get_model(view))) {
  gtk_tree_view_set_model(view_, nullptr);
}

ModelAway::~ModelAway() {
  gtk_tree_view_set_model(view_, model_.get());
  gtk_adjustment_set_value(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view_)), 0);
}

} // namespace varnel
