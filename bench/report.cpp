/*
 * Turns the collected benchmark times and freshly measured memory peaks into one printed table.
 * For each size, print_summary looks up the times by name, runs two memory probes and hands value,
 * floor and target to print_row. The figures are kept by size, so a second pass can compare
 * neighbouring sizes for growth. The returned flag concerns rows reported as missing, not targets
 * that were missed.
 */
#include "report.hpp"

#include "fixtures.hpp"
#include "memory_probe.hpp"

#include <cstdio>

namespace varnel::bench {

namespace {

struct Figure {
  std::string name;
  double value, floor, target;
};

// Prints one row; false when a figure is missing (a benchmark or a memory probe gave none).
bool print_row(const std::string& name, std::int64_t records, double value, double floor,
               double target) {
  // Written as negations so that NaN is caught along with zero and the -1 that stands for no
  // result.
  if (!(value > 0) || !(floor > 0)) {
    std::printf("%-34s %10lld %12s %12s %7s %7.2f  MISSING\n", name.c_str(),
                static_cast<long long>(records), value > 0 ? "" : "-", floor > 0 ? "" : "-", "-",
                target);
    return false;
  }
  const double ratio = value / floor;
  std::printf("%-34s %10lld %12.1f %12.1f %7.3f %7.2f  %s\n", name.c_str(),
              static_cast<long long>(records), value, floor, ratio, target,
              ratio <= target ? "met" : "MISSED");
  // A row over its target still counts as present.
  return true;
}

} // namespace

bool print_summary(const CollectingReporter& reporter, const std::vector<std::int64_t>& sizes,
                   const char* self) {
  bool complete = true;
  auto ms = [&](const std::string& name) {
    const auto it = reporter.ms.find(name);
    return it == reporter.ms.end() ? -1.0 : it->second;
  };
  std::printf("\n%-34s %10s %12s %12s %7s %7s\n", "figure", "records", "value", "floor", "ratio",
              "target");
  std::map<std::int64_t, std::vector<Figure>> figures;
  for (const std::int64_t n : sizes) {
    // Completes the keys under which the reporter stores its times, such as "BM_Read/10000" or,
    // with a second argument, "BM_Refresh/10000/1".
    const std::string s = "/" + std::to_string(n);
    const std::string& path = inventory(n);
    // Probes answer in KiB. A failed probe's -1 stays negative after the division, so its row is
    // reported as missing.
    const double startup = static_cast<double>(probe_in_child(self, "startup", path)) / 1024.0;
    const double baseline = static_cast<double>(probe_in_child(self, "baseline", path)) / 1024.0;
    figures[n] = {
        {"reading (ms)", ms("BM_Read" + s), ms("BM_ReadFloor" + s), kReadingTarget},
        {"first fill (ms)", ms("BM_FirstFill" + s),
         ms("BM_ReadFloor" + s) + ms("BM_InsertFloor" + s + "/0"), kFirstFillTarget},
        {"refresh shown, unsorted (ms)", ms("BM_Refresh" + s + "/0"),
         ms("BM_RefreshFloor" + s + "/0"), kRefreshUnsortedTarget},
        {"refresh shown, sorted (ms)", ms("BM_Refresh" + s + "/1"),
         ms("BM_RefreshBareShown" + s + "/1"), kRefreshSortedTarget},
        {"peak memory (MiB)", startup, baseline, kPeakMemoryTarget},
    };
    for (const Figure& f : figures[n]) {
      // print_row stands before && so that the row is printed even after an earlier one was
      // incomplete.
      complete = print_row(f.name, n, f.value, f.floor, f.target) && complete;
    }
    // What GTK's view itself costs: the same figures against bare loops with the view there.
    complete =
        print_row("  first fill vs bare with view", n, ms("BM_FirstFill" + s),
                  ms("BM_ReadFloor" + s) + ms("BM_InsertFloor" + s + "/1"), kFirstFillTarget) &&
        complete;
    complete = print_row("  refresh vs bare shown, unsorted", n, ms("BM_Refresh" + s + "/0"),
                         ms("BM_RefreshBareShown" + s + "/0"), kRefreshUnsortedTarget) &&
               complete;
    complete = print_row("  sorted refresh vs no view", n, ms("BM_Refresh" + s + "/1"),
                         ms("BM_RefreshFloor" + s + "/1"), kRefreshUnsortedTarget) &&
               complete;
  }
  // Linear growth.
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    // From 10,000 to 100,000 records the limit is 1.10 * 10 = 11: a time going from 20 ms to 210
    // ms has grown 10.5 times and is "met".
    const double limit =
        kGrowthAllowance * static_cast<double>(sizes[i]) / static_cast<double>(sizes[i - 1]);
    // Stops before the last figure, peak memory, so growth is checked for the four times. The
    // smaller size's value takes the place of the floor.
    for (std::size_t k = 0; k + 1 < figures[sizes[i]].size(); ++k) {
      const Figure& large = figures[sizes[i]][k];
      complete = print_row("growth of " + large.name, sizes[i], large.value,
                           figures[sizes[i - 1]][k].value, limit) &&
                 complete;
    }
  }
  return complete;
}

} // namespace varnel::bench
