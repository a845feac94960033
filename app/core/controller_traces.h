// The controller's trace shorthands: one event of a step (its area, stage, event, and an optional
// code and duration), one failure of a step, and the stopwatch that times them.
#pragma once

#include <qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/models.h"
#include "app/runtime/clock.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

void PhaseTrace(std::string_view area, std::string stage, std::string_view event,
                std::optional<std::string> code = std::nullopt,
                std::optional<int64_t> duration_ms = std::nullopt);

void FailureTrace(std::string_view area, std::string stage, std::exception_ptr error,
                  std::optional<int64_t> duration_ms, std::string_view event = "failed");

// A copy of the failure when it is of type T; none for another type or no failure.
template <typename T>
std::optional<T> FailureAs(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const T& typed) {
    return typed;
  } catch (...) {
    return std::nullopt;
  }
}

// The channel error's code, or none for any other failure.
std::optional<std::string> ChannelErrorCodeOf(const std::exception_ptr& failure);

// The trace area of a protocol's steps: "wireguard" or "openvpn".
const char* ProtocolTraceArea(VpnProtocol protocol);

// The "win32_error" of a channel error's details when it is an unsigned 32-bit number.
std::optional<uint32_t> ChannelWindowsError(const ChannelError& error);

// The value, or none when the source fails; both traced under `area` with the time the read
// took. Never fails.
template <typename T>
QCoro::Task<std::optional<T>> TracedOptionalLoad(const Clock& clock,
                                                 std::function<QCoro::Task<T>()> source,
                                                 std::string stage,
                                                 std::string_view area = "startup") {
  PhaseTrace(area, stage, "begin");
  const int64_t started = clock.MonotonicMilliseconds();
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await source());
  } catch (...) {
    error = std::current_exception();
  }
  const int64_t elapsed = clock.MonotonicMilliseconds() - started;
  if (error) {
    FailureTrace(area, std::move(stage), error, elapsed);
    co_return std::nullopt;
  }
  PhaseTrace(area, std::move(stage), "completed", std::nullopt, elapsed);
  co_return value;
}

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
