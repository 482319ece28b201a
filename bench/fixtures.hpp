#pragma once

// What the benchmarks run on: generated inventories and a shown device table.

#include "device_table.hpp"
#include "object_ref.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <string>

namespace varnel::bench {

// Where the generated inventories are kept; set once before the first inventory().
void set_inventory_folder(const std::filesystem::path& folder);

// The path of a generated inventory of `records` records in 20 tables, made on first use.
const std::string& inventory(std::int64_t records);

// Runs the main loop until `done` says so, or for at most 100,000 iterations.
void pump_until(const std::function<bool()>& done);

// Column 9 is "hostName".
constexpr gint kHostNameColumn = 9;

// The device table on a filled store, realized in a shown window, sorted by "hostName" when
// asked, with the refresh handler on a button.
struct ShownTable {
  ObjectRef<GtkListStore> store = make_device_store();
  DeviceTable table = make_device_table(store.get());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ObjectRef<GtkWidget> button = ObjectRef<GtkWidget>::sink(gtk_button_new());

  ShownTable(const std::string& path, bool sorted);
  ~ShownTable();
  ShownTable(const ShownTable&) = delete;
  ShownTable& operator=(const ShownTable&) = delete;
};

} // namespace varnel::bench
