/*
 * Implements the system clock on the standard library's wall and steady clocks, cutting fractions
 * of a unit off.
 */
#include "app/runtime/clock.h"

#include <chrono>

namespace kivovpn::app {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t UtcMicroseconds() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The steady clock's starting point is unspecified, so only differences between two readings
  // mean anything.
  int64_t MonotonicMilliseconds() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

const Clock& Clock::System() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kivovpn::app
