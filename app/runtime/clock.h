// The module's one source of time: wall time in UTC for what is shown and traced, a monotonic
// count for every deadline. Injected everywhere, so tests run long schedules in virtual time.
#pragma once

#include <cstdint>

namespace kivovpn::app {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since the Unix epoch, UTC.
  virtual int64_t UtcMicroseconds() const = 0;
  // Milliseconds on a clock that never goes back.
  virtual int64_t MonotonicMilliseconds() const = 0;

  // The system's clocks.
  static const Clock& System();
};

}  // namespace kivovpn::app
