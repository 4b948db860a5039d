#pragma once
// The main of a benchmark whose reporter prints ratios after the runs.
#include <benchmark/benchmark.h>

template <typename Reporter>
int run_benchmarks_then_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
