// Cost of loading and refreshing an inventory, each figure beside its floor.
// Run under a display (scripts/bench.sh); --large adds 1,000,000 records.
#include "device_table.hpp"
#include "fixtures.hpp"
#include "floors.hpp"
#include "insert_data.hpp"
#include "inventory.hpp"
#include "memory_probe.hpp"
#include "report.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <gtk/gtk.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace varnel::bench {
namespace {

// Listing the tables is timed along with reading them. The inventory is fetched before the loop,
// so generating it is never part of the time.
void BM_Read(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  for (auto _ : state) {
    auto records = get_data(path, get_tables(path));
    benchmark::DoNotOptimize(records);
  }
}

void BM_ReadFloor(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  for (auto _ : state) {
    auto records = bare_records(path);
    benchmark::DoNotOptimize(records.data());
  }
}

// Times making the store and the table as well as filling them. Their release is kept out of the
// time, with the table let go before the store.
void BM_FirstFill(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  for (auto _ : state) {
    auto store = make_device_store();
    DeviceTable table = make_device_table(store.get());
    {
      ModelAway away(table.view.get());
      insert_data(store.get(), path, table.widths.get());
    }
    state.PauseTiming();
    table = {};
    store.reset();
    state.ResumeTiming();
  }
}

// The insert floor, into a new store with the device table attached as at start-up when the
// second argument is 1: that difference is GTK's own cost of the view.
void BM_InsertFloor(benchmark::State& state) {
  // The records are read once before the loop, so this floor holds inserting alone; print_summary
  // adds the reading floor to it for the first fill.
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

// The table is filled, sorted if asked, and shown before the loop starts. The click returns after
// the handler has run, and no main loop iteration follows, so deferred drawing stays out of the
// time.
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
    // Reads the whole file into records before inserting, and both parts are timed.
    bare_insert(shown.store.get(), bare_records(path));
  }
}

// Refreshes a store that has no view, hence the null in place of the column widths. With a second
// argument of 1 the store is sorted by host name before it is filled, so the inserts pay for the
// sorting but not for any display.
void BM_RefreshFloor(benchmark::State& state) {
  const std::string& path = inventory(state.range(0));
  auto store = make_device_store();
  if (state.range(1) != 0) {
    gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store.get()), kHostNameColumn,
                                         GTK_SORT_ASCENDING);
  }
  insert_data(store.get(), path, nullptr);
  for (auto _ : state) {
    gtk_list_store_clear(store.get());
    insert_data(store.get(), path, nullptr);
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
    // Probe mode leaves before the folder is made and the benchmarks are registered, so none of
    // that adds to the measured peak. The prefix is 15 characters long, and what follows it is the
    // mode.
    if (arg.rfind("--memory-probe=", 0) == 0 && i + 1 < argc) {
      return memory_probe(arg.substr(15), argv[i + 1]);
    }
    if (arg == "--large") {
      large = true;
    } else {
      // Everything but "--large" goes on to the benchmark library, the program name first.
      args.push_back(argv[i]);
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "the benchmark needs a display (run it under xvfb-run)\n");
    return 1;
  }
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char folder_pattern[] = "/tmp/varnel-bench-XXXXXX";
  if (mkdtemp(folder_pattern) == nullptr) {
    return 1;
  }
  set_inventory_folder(folder_pattern);

  std::vector<std::int64_t> sizes = {10'000, 100'000};
  if (large) {
    sizes.push_back(1'000'000);
  }
  for (const std::int64_t n : sizes) {
    // Fixed counts keep the run short as the inventories grow: 20 rounds for 10,000 records, 5 for
    // 100,000 and 2 for 1,000,000.
    const int iterations = n >= 1'000'000 ? 2 : n >= 100'000 ? 5 : 20;
    auto add = [&](const char* name, auto function, std::vector<std::int64_t> arguments) {
      benchmark::RegisterBenchmark(name, function)
          ->Args(arguments)
          ->Iterations(iterations)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    // print_summary looks these names up together with their arguments, so a renamed benchmark or
    // a changed argument must be changed there too.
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
  // After the fork the link still leads to this program, so the child can execute it without
  // knowing its path. The probes read the inventories, so the folder must not be removed before
  // the summary is done.
  const bool complete = print_summary(reporter, sizes, "/proc/self/exe");
  std::filesystem::remove_all(folder_pattern);
  benchmark::Shutdown();
  // A missing figure makes the exit code 1, which also happens when a filter leaves out a
  // benchmark that the table needs; a missed target does not.
  return complete ? 0 : 1;
}
