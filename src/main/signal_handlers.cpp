#include "signal_handlers.hpp"

#include "insert_data.hpp"
#include "stop.hpp"

#include <string>

namespace varnel {
namespace {

struct RefreshData {
  ObjectRef<GtkListStore> store;
  std::string path;
  ObjectRef<GtkTreeView> view;
  std::shared_ptr<ColumnWidths> widths;
};

void on_about_clicked(GtkButton*, gpointer about) {
  gtk_dialog_run(GTK_DIALOG(about));
  gtk_widget_hide(GTK_WIDGET(about));
}

gboolean on_main_window_delete(GtkWidget*, GdkEvent*, gpointer) {
  // A popover still open would hand the focus back to its widget while the window is being
  // destroyed, and the window would then keep a dangling focus widget until it is freed.
  if (GtkWidget* grab = gtk_grab_get_current(); grab != nullptr && GTK_IS_POPOVER(grab)) {
    gtk_widget_hide(grab);
  }
  if (gtk_main_level() != 0) {
    gtk_main_quit();
  }
  return FALSE;
}

void on_refresh_clicked(GtkButton*, gpointer data) {
  auto* refresh = static_cast<RefreshData*>(data);
  try {
    // Back on the table, the store shows its first rows, as it did when the table measured
    // every row itself.
    ModelAway away(refresh->view.get());
    gtk_list_store_clear(refresh->store.get());
    insert_data(refresh->store.get(), refresh->path, refresh->widths.get());
  } catch (...) {
    exit_on_current_exception();
  }
}

void release_object(gpointer object, GClosure*) {
  g_object_unref(object);
}

void release_refresh_data(gpointer data, GClosure*) {
  delete static_cast<RefreshData*>(data);
}

void require_connected(gulong handler_id, const char* what) {
  if (handler_id == 0) {
    throw Stop(std::string("cannot connect the ") + what);
  }
}

} // namespace

void connect_about_handler(GtkButton* button, ObjectRef<GtkAboutDialog> about) {
  GtkAboutDialog* data = about.release();
  const gulong id = g_signal_connect_data(button, "clicked", G_CALLBACK(on_about_clicked), data,
                                          release_object, GConnectFlags{});
  if (id == 0) {
    g_object_unref(data);
  }
  require_connected(id, "about handler");
}

void connect_close_handler(GtkWindow* window) {
  require_connected(g_signal_connect_data(window, "delete-event", G_CALLBACK(on_main_window_delete),
                                          nullptr, nullptr, GConnectFlags{}),
                    "close handler");
}

void connect_refresh_handler(GtkButton* button, ObjectRef<GtkListStore> store, std::string path,
                             const DeviceTable& table) {
  auto* data = new RefreshData{std::move(store), std::move(path),
                               ObjectRef<GtkTreeView>::share(table.view.get()), table.widths};
  const gulong id = g_signal_connect_data(button, "clicked", G_CALLBACK(on_refresh_clicked), data,
                                          release_refresh_data, GConnectFlags{});
  if (id == 0) {
    delete data;
  }
  require_connected(id, "refresh handler");
}

} // namespace varnel
