// The figures the connect benchmarks print: a percentile of a run's times and one table row of
// median, 90th percentile and maximum.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kivovpn::host::bench {

inline double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

// The header line of the rows below.
inline void PrintTimesHeader(const char* what) {
  std::printf("%-34s %6s %9s %9s %9s\n", what, "n", "median", "p90", "max");
}

// One row; nothing for a step that was never measured.
inline void PrintTimes(const char* what, const std::vector<double>& seconds) {
  if (seconds.empty()) return;
  std::printf("%-34s %6zu %9.3f %9.3f %9.3f\n", what, seconds.size(), Percentile(seconds, 0.5),
              Percentile(seconds, 0.9), Percentile(seconds, 1.0));
}

}  // namespace kivovpn::host::bench
