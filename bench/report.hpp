#pragma once

// The closing table: each figure beside its floor, their ratio and the ratio it must meet.

#include <benchmark/benchmark.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace varnel::bench {

// The most each figure may cost over its floor.
inline constexpr double kReadingTarget = 1.15;
inline constexpr double kFirstFillTarget = 1.10;
inline constexpr double kRefreshUnsortedTarget = 1.25;
inline constexpr double kRefreshSortedTarget = 1.00;
inline constexpr double kPeakMemoryTarget = 1.30;
// Ten times the records may cost at most this much more than ten times as much.
inline constexpr double kGrowthAllowance = 1.10;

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

// Prints the table for the inventories of `sizes` records; `self` runs the memory probes. False
// when a figure is missing: its row says MISSING.
bool print_summary(const CollectingReporter& reporter, const std::vector<std::int64_t>& sizes,
                   const char* self);

} // namespace varnel::bench
