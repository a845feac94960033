/*
 * Finds how long an event loop was held up by how late a 2 ms timer's turns come.
 */
#include "app/testing/driver/stall_probe.h"

#include <algorithm>

namespace kivovpn::app::driver {

StallProbe::StallProbe() : last_(std::chrono::steady_clock::now()) {
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Turn(); });
  timer_.start(kInterval);
}

void StallProbe::Turn() {
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  longest_gap_ = std::max(longest_gap_, now - last_);
  last_ = now;
}

int64_t StallProbe::LongestStallUs() {
  Turn();
  // A longest gap of 17 ms gives 15,000; one under 2 ms gives 0, not a negative stall.
  const auto stall = std::max(longest_gap_ - kInterval, std::chrono::steady_clock::duration{});
  return std::chrono::duration_cast<std::chrono::microseconds>(stall).count();
}

}  // namespace kivovpn::app::driver
