// Cost of loading and refreshing an inventory, each figure beside its floor.
// Run under a display (xvfb-run); --large adds 1,000,000 records.
#include "device_table.hpp"
#include "insert_data.hpp"
#include "interface_document.hpp"
#include "inventory.hpp"
#include "inventory_generator.hpp"
#include "signal_handlers.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <numeric>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace varnel::bench {
namespace {

constexpr int kTables = 20;
constexpr std::uint64_t kSeed = 20261215;

std::filesystem::path g_folder;
std::map<std::int64_t, std::string> g_inventories;

const std::string& inventory(std::int64_t records) {
  auto& path = g_inventories[records];
  if (path.empty()) {
    path = (g_folder / ("inventory-" + std::to_string(records) + ".sqlite")).string();
    generate_inventory(path, records, kTables, kSeed);
  }
  return path;
}

// The reading floor: the same statements on one bare connection, every value copied, nothing
// checked. `row` gets the twelve texts of each row.
template <typename Row> void bare_read(const std::string& path, Row&& row) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                     "'sqlite_%' ORDER BY 1",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  for (const auto& table : tables) {
    const std::string sql = "SELECT kbwID, serialNo, vendor, model, cpuArch, ramSize, hddSize, "
                            "mac, os, hostName, onLine, notice FROM \"" +
                            table + "\"";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      row(stmt);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

std::vector<DeviceRecord> bare_records(const std::string& path) {
  std::vector<DeviceRecord> records;
  bare_read(path, [&](sqlite3_stmt* stmt) {
    DeviceRecord& record = records.emplace_back();
    for (int i = 0; i < 12; ++i) {
      record.*kDeviceFields[static_cast<std::size_t>(i)].member =
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
  });
  return records;
}

// The insert floor: one plain insert call per row, each value handed over as it is.
class BareInserter {
public:
  BareInserter() {
    std::iota(columns_.begin(), columns_.end(), 0);
    for (GValue& value : values_) {
      g_value_init(&value, G_TYPE_STRING);
    }
  }
  BareInserter(const BareInserter&) = delete;
  BareInserter& operator=(const BareInserter&) = delete;
  ~BareInserter() {
    for (GValue& value : values_) {
      g_value_unset(&value);
    }
  }

  // Appends a row whose value i is text_of(i).
  template <typename TextOf> void insert(GtkListStore* store, TextOf&& text_of) {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      g_value_set_static_string(&values_[i], text_of(i));
    }
    GtkTreeIter iter;
    gtk_list_store_insert_with_valuesv(store, &iter, -1, columns_.data(), values_.data(),
                                       static_cast<gint>(values_.size()));
  }

private:
  std::array<gint, 12> columns_;
  std::array<GValue, 12> values_{};
};

void bare_insert(GtkListStore* store, const std::vector<DeviceRecord>& records) {
  BareInserter inserter;
  for (const DeviceRecord& record : records) {
    inserter.insert(store,
                    [&](std::size_t i) { return (record.*kDeviceFields[i].member).c_str(); });
  }
}

void pump_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) {
    gtk_main_iteration_do(FALSE);
  }
}

void BM_Read(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  for (auto _ : state) {
    auto records = get_data(path, get_tables(path));
    benchmark::DoNotOptimize(records.data());
  }
}

void BM_ReadFloor(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  for (auto _ : state) {
    auto records = bare_records(path);
    benchmark::DoNotOptimize(records.data());
  }
}

void BM_FirstFill(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  for (auto _ : state) {
    auto store = make_device_store();
    DeviceTable table = make_device_table(store.get());
    insert_data(store.get(), path);
    state.PauseTiming();
    table = {};
    store.reset();
    state.ResumeTiming();
  }
}

// The insert floor, into a new store with the device table attached as at start-up when the
// second argument is 1: that difference is GTK's own cost of the view.
void BM_InsertFloor(benchmark::State& state) {
  const auto records = bare_records(inventory(state.range(0)));
  const bool with_view = state.range(1) != 0;
  for (auto _ : state) {
    auto store = make_device_store();
    DeviceTable table;
    if (with_view) {
      table = make_device_table(store.get());
    }
    bare_insert(store.get(), records);
    state.PauseTiming();
    table = {};
    store.reset();
    state.ResumeTiming();
  }
}

// Column 9 is "hostName".
constexpr gint kHostNameColumn = 9;

// The device table on a filled store, realized in a shown window, sorted by "hostName" when
// asked, with the refresh handler on a button.
struct ShownTable {
  ObjectRef<GtkListStore> store = make_device_store();
  DeviceTable table = make_device_table(store.get());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ObjectRef<GtkWidget> button = ObjectRef<GtkWidget>::sink(gtk_button_new());

  ShownTable(const std::string& path, bool sorted) {
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 600);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), scrolled);
    gtk_container_add(GTK_CONTAINER(scrolled), GTK_WIDGET(table.view.get()));
    connect_refresh_handler(GTK_BUTTON(button.get()), ObjectRef<GtkListStore>::sink(store.get()),
                            path);
    insert_data(store.get(), path);
    if (sorted) {
      gtk_tree_view_column_clicked(table.columns[kHostNameColumn].get());
    }
    gtk_widget_show_all(window);
    pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(table.view.get())); });
  }
  ~ShownTable() { gtk_widget_destroy(window); }
};

void BM_Refresh(benchmark::State& state) {
  ShownTable shown(inventory(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    gtk_button_clicked(GTK_BUTTON(shown.button.get()));
  }
}

// GTK's own cost of the same refresh: bare reading, clearing and inserting, same shown table.
void BM_RefreshBareShown(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  ShownTable shown(path, state.range(1) != 0);
  for (auto _ : state) {
    gtk_list_store_clear(shown.store.get());
    bare_insert(shown.store.get(), bare_records(path));
  }
}

void BM_RefreshFloor(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  auto store = make_device_store();
  if (state.range(1) != 0) {
    gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store.get()), kHostNameColumn,
                                         GTK_SORT_ASCENDING);
  }
  insert_data(store.get(), path);
  for (auto _ : state) {
    gtk_list_store_clear(store.get());
    insert_data(store.get(), path);
  }
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Runs in a child process of its own: the peak resident memory of one way of loading.
int memory_probe(const std::string& mode, const std::string& path) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return 1;
  }
  auto builder = build_interface();
  auto window = fetch<GtkWindow>(builder.get(), "mainWindow", GTK_TYPE_WINDOW);
  auto store = make_device_store();
  DeviceTable table;
  if (mode == "startup") {
    auto layout =
        fetch<GtkScrolledWindow>(builder.get(), "pageDevicesLayout", GTK_TYPE_SCROLLED_WINDOW);
    table = make_device_table(store.get());
    gtk_container_add(GTK_CONTAINER(layout.get()), GTK_WIDGET(table.view.get()));
    insert_data(store.get(), path);
  } else {
    // GTK's baseline with the same rows in a store of their own, streamed straight from SQLite.
    BareInserter inserter;
    bare_read(path, [&](sqlite3_stmt* stmt) {
      inserter.insert(store.get(), [&](std::size_t i) {
        return reinterpret_cast<const char*>(sqlite3_column_text(stmt, static_cast<int>(i)));
      });
    });
  }
  gtk_widget_show_all(GTK_WIDGET(window.get()));
  pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.get())); });
  std::printf("%ld\n", peak_rss_kib());
  return 0;
}

long probe_in_child(const char* self, const std::string& mode, const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    execl(self, self, ("--memory-probe=" + mode).c_str(), path.c_str(), nullptr);
    _exit(127);
  }
  close(pipe_fds[1]);
  char buffer[64] = {};
  const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::atol(buffer) : -1;
}

// Keeps every run's time (ms), by function name and arguments, for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        ms[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

struct Figure {
  std::string name;
  double value, floor, target;
};

void print_row(const std::string& name, std::int64_t records, double value, double floor,
               double target) {
  const double ratio = value / floor;
  std::printf("%-34s %10lld %12.1f %12.1f %7.3f %7.2f  %s\n", name.c_str(),
              static_cast<long long>(records), value, floor, ratio, target,
              ratio <= target ? "met" : "MISSED");
}

void print_summary(const CollectingReporter& reporter, const std::vector<std::int64_t>& sizes,
                   const char* self) {
  auto ms = [&](const std::string& name) {
    const auto it = reporter.ms.find(name);
    return it == reporter.ms.end() ? -1.0 : it->second;
  };
  std::printf("\n%-34s %10s %12s %12s %7s %7s\n", "figure", "records", "value", "floor", "ratio",
              "target");
  std::map<std::int64_t, std::vector<Figure>> figures;
  for (const std::int64_t n : sizes) {
    const std::string s = "/" + std::to_string(n);
    const std::string& path = inventory(n);
    const double startup = static_cast<double>(probe_in_child(self, "startup", path)) / 1024.0;
    const double baseline = static_cast<double>(probe_in_child(self, "baseline", path)) / 1024.0;
    figures[n] = {
        {"reading (ms)", ms("BM_Read" + s), ms("BM_ReadFloor" + s), 1.15},
        {"first fill (ms)", ms("BM_FirstFill" + s),
         ms("BM_ReadFloor" + s) + ms("BM_InsertFloor" + s + "/0"), 1.10},
        {"refresh shown, unsorted (ms)", ms("BM_Refresh" + s + "/0"),
         ms("BM_RefreshFloor" + s + "/0"), 1.25},
        {"refresh shown, sorted (ms)", ms("BM_Refresh" + s + "/1"),
         ms("BM_RefreshBareShown" + s + "/1"), 1.00},
        {"peak memory (MiB)", startup, baseline, 1.30},
    };
    for (const Figure& f : figures[n]) {
      print_row(f.name, n, f.value, f.floor, f.target);
    }
    // What GTK's view itself costs: the same figures against bare loops with the view there.
    print_row("  first fill vs bare with view", n, ms("BM_FirstFill" + s),
              ms("BM_ReadFloor" + s) + ms("BM_InsertFloor" + s + "/1"), 1.10);
    print_row("  refresh vs bare shown, unsorted", n, ms("BM_Refresh" + s + "/0"),
              ms("BM_RefreshBareShown" + s + "/0"), 1.25);
    print_row("  sorted refresh vs no view", n, ms("BM_Refresh" + s + "/1"),
              ms("BM_RefreshFloor" + s + "/1"), 1.25);
  }
  // Linear growth: ten times the records may cost at most eleven times as much.
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    const double limit = 1.1 * static_cast<double>(sizes[i]) / static_cast<double>(sizes[i - 1]);
    for (std::size_t k = 0; k + 1 < figures[sizes[i]].size(); ++k) {
      const Figure& large = figures[sizes[i]][k];
      print_row("growth of " + large.name, sizes[i], large.value, figures[sizes[i - 1]][k].value,
                limit);
    }
  }
}

} // namespace
} // namespace varnel::bench

int main(int argc, char** argv) {
  using namespace varnel::bench;
  std::vector<char*> args;
  bool large = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--memory-probe=", 0) == 0 && i + 1 < argc) {
      return memory_probe(arg.substr(15), argv[i + 1]);
    }
    if (arg == "--large") {
      large = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "the benchmark needs a display (run it under xvfb-run)\n");
    return 1;
  }
  char folder_pattern[] = "/tmp/varnel-bench-XXXXXX";
  if (mkdtemp(folder_pattern) == nullptr) {
    return 1;
  }
  g_folder = folder_pattern;

  std::vector<std::int64_t> sizes = {10'000, 100'000};
  if (large) {
    sizes.push_back(1'000'000);
  }
  for (const std::int64_t n : sizes) {
    const int iterations = n >= 1'000'000 ? 2 : n >= 100'000 ? 5 : 20;
    auto add = [&](const char* name, auto function, std::vector<std::int64_t> arguments) {
      benchmark::RegisterBenchmark(name, function)
          ->Args(arguments)
          ->Iterations(iterations)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    add("BM_Read", BM_Read, {n});
    add("BM_ReadFloor", BM_ReadFloor, {n});
    add("BM_FirstFill", BM_FirstFill, {n});
    add("BM_InsertFloor", BM_InsertFloor, {n, 0});
    add("BM_InsertFloor", BM_InsertFloor, {n, 1});
    add("BM_Refresh", BM_Refresh, {n, 0});
    add("BM_RefreshFloor", BM_RefreshFloor, {n, 0});
    add("BM_RefreshBareShown", BM_RefreshBareShown, {n, 0});
    add("BM_Refresh", BM_Refresh, {n, 1});
    add("BM_RefreshFloor", BM_RefreshFloor, {n, 1});
    add("BM_RefreshBareShown", BM_RefreshBareShown, {n, 1});
  }
  int bench_argc = static_cast<int>(args.size());
  benchmark::Initialize(&bench_argc, args.data());
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter, sizes, "/proc/self/exe");
  std::filesystem::remove_all(g_folder);
  benchmark::Shutdown();
  return 0;
}
