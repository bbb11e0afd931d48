// Runs the registered benchmarks with the console's table and hands each run, as it is reported,
// to a function of the benchmark program: its name and its adjusted real time, so the program can
// print its costs as ratios to a reference run, which mean something on any machine.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace xo_bench {

inline void RunReportingRatios(std::function<void(const std::string& name, double time)> on_run) {
  class Reporter final : public benchmark::ConsoleReporter {
   public:
    explicit Reporter(std::function<void(const std::string&, double)> on_run)
        : on_run_(std::move(on_run)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& run : runs) on_run_(run.benchmark_name(), run.GetAdjustedRealTime());
    }

   private:
    std::function<void(const std::string&, double)> on_run_;
  };
  Reporter reporter(std::move(on_run));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace xo_bench
