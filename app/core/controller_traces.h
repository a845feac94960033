// The controller's trace shorthands: one event of a step (its area, stage, event, and an optional
// code and duration), one failure of a step, and the stopwatch that times them.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/clock.h"

namespace kivovpn::app {

void PhaseTrace(std::string_view area, std::string stage, std::string_view event,
                std::optional<std::string> code = std::nullopt,
                std::optional<int64_t> duration_ms = std::nullopt);

void FailureTrace(std::string_view area, std::string stage, std::exception_ptr error,
                  std::optional<int64_t> duration_ms, std::string_view event = "failed");

// Elapsed milliseconds on the monotonic clock since it was made or last restarted.
class Stopwatch {
 public:
  explicit Stopwatch(const Clock& clock) : clock_(clock), start_(clock.MonotonicMilliseconds()) {}
  int64_t ElapsedMs() const { return clock_.MonotonicMilliseconds() - start_; }
  void Restart() { start_ = clock_.MonotonicMilliseconds(); }

 private:
  const Clock& clock_;
  int64_t start_;
};

}  // namespace kivovpn::app
