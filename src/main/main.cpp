#include "device_table.hpp"
#include "file_choice.hpp"
#include "insert_data.hpp"
#include "interface_document.hpp"
#include "inventory.hpp"
#include "signal_handlers.hpp"
#include "stop.hpp"

#include <csignal>
#include <cstdio>

namespace varnel {
namespace {

int run() {
  if (!gtk_init_check(nullptr, nullptr) || !g_main_context_acquire(g_main_context_default())) {
    std::fputs("Failed to initialize GTK.\n", stdout);
    // Unlike a plain return 0, the caller learns that no window could be shown.
    return kStopStatus;
  }

  auto builder = build_interface();
  // Fetched in this order, each checked before the next: the first bad id is the one named.
  auto main_window = fetch<GtkWindow>(builder.get(), "mainWindow");
  auto button_open_about = fetch<GtkButton>(builder.get(), "buttonOpenAbout");
  auto about = fetch<GtkAboutDialog>(builder.get(), "aboutVarnel");
  auto page_devices_layout = fetch<GtkScrolledWindow>(builder.get(), "pageDevicesLayout");
  auto button_refresh = fetch<GtkButton>(builder.get(), "buttonRefresh");
  // Held for the whole run and otherwise unused, on purpose: the page it holds must stay.
  auto main_tab_widget = fetch<GtkNotebook>(builder.get(), "mainTabWidget");

  auto store = make_device_store();
  DeviceTable table = make_device_table(store.get());
  gtk_container_add(GTK_CONTAINER(page_devices_layout.get()), GTK_WIDGET(table.view.get()));

  connect_about_handler(button_open_about.get(), std::move(about));

  FileChoice choice = choose_inventory_file(main_window.get());
  {
    ModelAway away(table.view.get());
    insert_data(store.get(), choice.path, table.widths.get());
  }

  connect_close_handler(main_window.get());
  connect_refresh_handler(button_refresh.get(), std::move(store), std::move(choice.path), table);

  gtk_widget_show_all(GTK_WIDGET(main_window.get()));
  gtk_main();

  // Released in this fixed order, not left to the reverse order of declaration: chooser,
  // table, columns, then the fetched objects from last to first, the builder last.
  choice.chooser.reset();
  table.view.reset();
  for (auto& column : table.columns) {
    column.reset();
  }
  main_tab_widget.reset();
  button_refresh.reset();
  page_devices_layout.reset();
  button_open_about.reset();
  main_window.reset();
  builder.reset();
  return 0;
}

} // namespace
} // namespace varnel

int main() {
  // Varnel writes no file, but GTK and its modules may (a recent-files list, say): a write
  // over the file-size limit then fails with an error instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return varnel::run();
  } catch (...) {
    varnel::exit_on_current_exception();
  }
}
