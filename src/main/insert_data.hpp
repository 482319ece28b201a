#pragma once

#include "column_widths.hpp"

#include <gtk/gtk.h>
#include <string>

namespace varnel {

// Appends one row per device record of the inventory at `path` to `store`, then sets the
// `widths` of the table that shows it, if any. In a store sorted by a header each row goes
// straight to its place.
void insert_data(GtkListStore* store, const std::string& path, ColumnWidths* widths);

} // namespace varnel
