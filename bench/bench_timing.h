// Timing helpers shared by the benchmarks: wall time of one run, and the median of several.
#ifndef TVSPLIT_BENCH_TIMING_H
#define TVSPLIT_BENCH_TIMING_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench_timing {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

inline double TimeOnce(const std::function<void()> &run) {
  const Clock::time_point start = Clock::now();
  run();
  return Since(start);
}

}  // namespace bench_timing

#endif  // TVSPLIT_BENCH_TIMING_H
