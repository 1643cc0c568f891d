#pragma once
// Benchmarks whose one iteration is a whole measurement of running programs on a
// private network: three repetitions, reported as their minimum and median.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace kemvo::bench {

inline double MinimumOf(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

inline void AsWholeRuns(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(3)
      ->ComputeStatistics("min", MinimumOf)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
}

}  // namespace kemvo::bench
