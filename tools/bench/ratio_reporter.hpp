// A Google Benchmark main that also prints, for named pairs of benchmarks,
// the ratio of their mean real times: each figure is reported against a
// baseline measured in the same run, so machines of different speed compare.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vx40b::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "name / baseline = ratio" for every pair whose both sides ran.
  void print_ratios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::printf("\nRatios (mean real time against the baseline of the same run):\n");
    for (const auto& [name, baseline] : pairs) {
      auto a = times_.find(name);
      auto b = times_.find(baseline);
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      std::printf("  %-45s / %-45s = %.2f\n", name.c_str(), baseline.c_str(), a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

// Runs every registered benchmark and then prints the ratios.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vx40b::bench
