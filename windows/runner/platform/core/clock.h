// Monotonic time and sleeping, injectable so that deadlines and retries are tested without waiting.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

// Milliseconds of a monotonic clock (the 64-bit tick count); deadlines are absolute values of it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowMs() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void SleepMs(uint64_t milliseconds) = 0;
  // Sleeps as SleepMs, but may end early once `fd` is readable (the machine's sleeper does; a
  // sleeper of virtual time just sleeps). Callers re-check their condition either way.
  virtual void SleepMsUnlessReadable(uint64_t milliseconds, int /*fd*/) { SleepMs(milliseconds); }
};

// The machine's clock and sleeper; shared, stateless.
const Clock& SystemClock();
Sleeper& SystemSleeper();

// Milliseconds left until an absolute deadline (0 once it has passed).
inline uint64_t MsUntil(const Clock& clock, uint64_t deadline) {
  const uint64_t now = clock.NowMs();
  return deadline > now ? deadline - now : 0;
}

}  // namespace kivovpn::platform
