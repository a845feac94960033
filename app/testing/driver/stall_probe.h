// How long the UI thread went without turning its event loop while a probe lived: a precise timer
// asks to run every 2 ms, and the longest gap between two of its turns, less those 2 ms, is the
// longest stall. For the driver's benchmark replies only.
#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>

namespace kivovpn::app::driver {

class StallProbe {
 public:
  StallProbe();
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

  // Microseconds, counting the gap up to now.
  int64_t LongestStallUs();

 private:
  static constexpr std::chrono::milliseconds kInterval{2};
  void Turn();

  QTimer timer_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_gap_{};
};

}  // namespace kivovpn::app::driver
