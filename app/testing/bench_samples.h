// What the benchmarks run by hand share: the time of a trace line, and samples by name printed
// as median, least and most milliseconds in the order they were first added.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivovpn::app::bench {

// Microseconds since the epoch of a trace line's "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" (or ".mmmZ", which
// the trace writes for a whole millisecond).
inline std::optional<int64_t> TraceLineTimeUs(const std::string& line) {
  int year = 0;
  unsigned month = 0, day = 0;
  int hours = 0, minutes = 0, seconds = 0;
  char fraction[7] = {};
  if (std::sscanf(line.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d.%6[0-9]Z", &year, &month, &day, &hours,
                  &minutes, &seconds, fraction) != 7) {
    return std::nullopt;
  }
  int micros = std::atoi(fraction);
  for (size_t digits = std::strlen(fraction); digits < 6; ++digits) micros *= 10;
  using namespace std::chrono;
  const sys_days date{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)};
  const auto time = date + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
                    std::chrono::seconds(seconds) + microseconds(micros);
  return duration_cast<microseconds>(time.time_since_epoch()).count();
}

// The time of the first of `lines` that holds `mark`.
inline std::optional<int64_t> FirstTraceTimeUs(const std::vector<std::string>& lines,
                                               const std::string& mark) {
  for (const std::string& line : lines) {
    if (line.find(mark) != std::string::npos) return TraceLineTimeUs(line);
  }
  return std::nullopt;
}

class Samples {
 public:
  void Add(const std::string& name, int64_t microseconds) {
    if (!values_.contains(name)) order_.push_back(name);
    values_[name].push_back(microseconds);
  }

  // One row a name; a name some rounds lacked says so.
  void Print(const std::string& title, int rounds) {
    std::printf("%s, milliseconds: median (least .. most)\n", title.c_str());
    for (const std::string& name : order_) {
      std::vector<int64_t>& values = values_[name];
      std::sort(values.begin(), values.end());
      std::printf("  %-40s %7.1f (%.1f .. %.1f)%s\n", name.c_str(),
                  static_cast<double>(values[values.size() / 2]) / 1000,
                  static_cast<double>(values.front()) / 1000,
                  static_cast<double>(values.back()) / 1000,
                  values.size() == static_cast<size_t>(rounds) ? "" : "  (not every round)");
    }
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::vector<int64_t>> values_;
};

}  // namespace kivovpn::app::bench
