/*
 * Loads an inventory in a process of its own and reports that process's peak memory.
 * probe_in_child forks and executes the program again with a memory-probe option; memory_probe
 * then fills a store, shows the window and prints the figure to standard output, which is a pipe
 * back to the parent. The refresh and session modes print "loaded" first, for a caller that waits
 * for it.
 */
#include "memory_probe.hpp"

#include "device_table.hpp"
#include "fixtures.hpp"
#include "floors.hpp"
#include "insert_data.hpp"
#include "interface_document.hpp"
#include "session.h"
#include "signal_handlers.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel::bench {

namespace {

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // stol skips the blanks before the number and stops at the unit after it.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

} // namespace

int memory_probe(const std::string& mode, const std::string& path) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return 1;
  }
  auto builder = build_interface();
  auto window = fetch<GtkWindow>(builder.get(), "mainWindow");
  auto store = make_device_store();
  DeviceTable table;
  if (mode == "startup" || mode == "refresh" || mode == "session") {
    auto layout = fetch<GtkScrolledWindow>(builder.get(), "pageDevicesLayout");
    table = make_device_table(store.get());
    gtk_container_add(GTK_CONTAINER(layout.get()), GTK_WIDGET(table.view.get()));
    // As Varnel's start-up fills it.
    ModelAway away(table.view.get());
    insert_data(store.get(), path, table.widths.get());
  } else {
    // GTK's baseline with the same rows in a store of their own, streamed straight from SQLite.
    BareInserter inserter;
    // No device table is made in this branch, so the gap between "startup" and this figure
    // includes the view. The borrowed column texts last until the next step, by which time the
    // store has copied them.
    bare_read(path, [&](sqlite3_stmt* stmt) {
      inserter.insert(store.get(), [&](std::size_t i) {
        return reinterpret_cast<const char*>(sqlite3_column_text(stmt, static_cast<int>(i)));
      });
    });
  }
  gtk_widget_show_all(GTK_WIDGET(window.get()));
  pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.get())); });
  if (mode == "session") {
    // Varnel as a user lives with it: the window stays, and the commands come from stdin.
    std::printf("loaded\n");
    // Standard output to a pipe is buffered in blocks, so without the flush a waiting reader would
    // not see the line yet.
    std::fflush(stdout);
    auto button = fetch<GtkButton>(builder.get(), "buttonRefresh");
    connect_refresh_handler(button.get(), ObjectRef<GtkListStore>::share(store.get()), path, table);
    session_run(
        table.view.get(), [](gpointer b) { gtk_button_clicked(GTK_BUTTON(b)); }, button.get());
    return 0;
  }
  if (mode == "refresh") {
    // The shown table refreshed once with the refresh button's own handler, as a user would.
    std::printf("loaded\n");
    std::fflush(stdout);
    auto button = fetch<GtkButton>(builder.get(), "buttonRefresh");
    connect_refresh_handler(button.get(), ObjectRef<GtkListStore>::share(store.get()), path, table);
    const auto start = std::chrono::steady_clock::now();
    // The click runs the connected handler before it returns, so the interval covers the handler
    // but not later redrawing.
    gtk_button_clicked(button.get());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("refresh %.3f\n", took.count());
  }
  std::printf("%ld\n", peak_rss_kib());
  return 0;
}

long probe_in_child(const char* self, const std::string& mode, const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    // Executing the program anew gives the child a fresh address space; after a bare fork its peak
    // would include the parent's pages.
    execl(self, self, ("--memory-probe=" + mode).c_str(), path.c_str(), nullptr);
    _exit(127);
  }
  // While the parent held this end open, a child that printed nothing would leave the read below
  // waiting forever.
  close(pipe_fds[1]);
  char buffer[64] = {};
  const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::atol(buffer) : -1;
}

} // namespace varnel::bench
