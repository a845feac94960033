/*
 * Reads the system clock and rounds down to whole milliseconds. The single shared instance is
 * created on first use, which C++ makes thread-safe.
 */
#include "windows/runner/common/native_diagnostics/utc_clock.h"

namespace kivovpn::native_diagnostics {
namespace {

class SystemUtcClockImpl final : public UtcClock {
 public:
  UtcTime Now() const override {
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace

const UtcClock& SystemUtcClock() {
  static const SystemUtcClockImpl clock;
  return clock;
}

}  // namespace kivovpn::native_diagnostics
