#pragma once

#include <gtk/gtk.h>
#include <string>

namespace varnel {

// Appends one row per device record of the inventory at `path` to `store`.
void insert_data(GtkListStore* store, const std::string& path);

} // namespace varnel
