#pragma once

#include "device_table.hpp"
#include "object_ref.hpp"

#include <gtk/gtk.h>
#include <string>

namespace varnel {

// "clicked" on the about entry runs `about` and hides it again; the handler owns the reference.
void connect_about_handler(GtkButton* button, ObjectRef<GtkAboutDialog> about);

// "delete-event" on the main window ends the main loop and lets the window close.
void connect_close_handler(GtkWindow* window);

// "clicked" on the refresh button empties `store` and fills it again from `path`, then sets
// the `table`'s widths anew and shows its first rows; the handler owns the store and the path,
// and holds the table's view and widths.
void connect_refresh_handler(GtkButton* button, ObjectRef<GtkListStore> store, std::string path,
                             const DeviceTable& table);

} // namespace varnel
