// The main of a benchmark whose runs check their output: the library's own main, except that a run that
// reported an error (SkipWithError, which the checks use) makes the program exit 1, so a failed check fails
// whoever ran it.
#pragma once
#include <benchmark/benchmark.h>

#include <vector>

namespace mavren::bench {

class FailureNotingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) failed_ = failed_ || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Runs the registered benchmarks as BENCHMARK_MAIN does; 1 when a run failed its check (or nothing ran).
inline int run_checked_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  FailureNotingReporter reporter;
  const auto ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() || ran == 0 ? 1 : 0;
}

}  // namespace mavren::bench
