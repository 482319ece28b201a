/*
 * Supplies the benchmarks with generated database files and with a filled device table in a shown
 * window. Files are made on demand under the folder stored beforehand, and their paths are kept in
 * one process-wide map.
 */
#include "fixtures.hpp"

#include "insert_data.hpp"
#include "inventory_generator.hpp"
#include "signal_handlers.hpp"

#include <map>

namespace varnel::bench {

namespace {

constexpr int kTables = 20;
constexpr std::uint64_t kSeed = 20261215;

std::filesystem::path g_folder;
std::map<std::int64_t, std::string> g_inventories;

} // namespace

void set_inventory_folder(const std::filesystem::path& folder) {
  g_folder = folder;
}

const std::string& inventory(std::int64_t records) {
  // operator[] adds an empty string for a new size, and that empty path marks a file still to be
  // generated. Map nodes do not move, so references handed out earlier survive later sizes.
  auto& path = g_inventories[records];
  if (path.empty()) {
    path = (g_folder / ("inventory-" + std::to_string(records) + ".sqlite")).string();
    generate_inventory(path, records, kTables, kSeed);
  }
  return path;
}

void pump_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) {
    gtk_main_iteration_do(FALSE);
  }
}

ShownTable::ShownTable(const std::string& path, bool sorted) {
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 600);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  gtk_container_add(GTK_CONTAINER(scrolled), GTK_WIDGET(table.view.get()));
  connect_refresh_handler(GTK_BUTTON(button.get()), ObjectRef<GtkListStore>::share(store.get()),
                          path, table);
  {
    // The inner scope ends ModelAway before the header click and before the window is shown.
    ModelAway away(table.view.get());
    insert_data(store.get(), path, table.widths.get());
  }
  if (sorted) {
    gtk_tree_view_column_clicked(table.columns[kHostNameColumn].get());
  }
  gtk_widget_show_all(window);
  pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(table.view.get())); });
}

ShownTable::~ShownTable() {
  gtk_widget_destroy(window);
}

} // namespace varnel::bench
