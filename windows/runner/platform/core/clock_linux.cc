#include "windows/runner/platform/core/clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace kivovpn::platform {
namespace {

class MonotonicClock final : public Clock {
 public:
  uint64_t NowMs() const override {
    timespec ts{};
    // CLOCK_BOOTTIME keeps counting through suspend, like the Windows tick count.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
};

class ThreadSleeper final : public Sleeper {
 public:
  void SleepMs(uint64_t milliseconds) override {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>((milliseconds % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  void SleepMsUnlessReadable(uint64_t milliseconds, int fd) override {
    if (fd < 0) return SleepMs(milliseconds);
    pollfd wait{fd, POLLIN, 0};
    // An interrupted wait ends early, as a readable one does: the caller looks again.
    if (::poll(&wait, 1, static_cast<int>(std::min<uint64_t>(milliseconds, INT32_MAX))) < 0 &&
        errno != EINTR) {
      SleepMs(milliseconds);
    }
  }
};

}  // namespace

const Clock& SystemClock() {
  static const MonotonicClock clock;
  return clock;
}

Sleeper& SystemSleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

}  // namespace kivovpn::platform
