// The wall-clock time (UTC) that the diagnostic log stamps on its lines, injectable so that tests
// can write lines at a chosen moment.
#pragma once

#include <chrono>

namespace kivovpn::native_diagnostics {

using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

class UtcClock {
 public:
  virtual ~UtcClock() = default;
  virtual UtcTime Now() const = 0;
};

// The machine's clock; shared, stateless.
const UtcClock& SystemUtcClock();

}  // namespace kivovpn::native_diagnostics
