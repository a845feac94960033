// The receiver's replay check for (time, packet id) pairs: a newer time restarts the window, an
// older one is refused, and within one time a late id is taken once if it is no more than 64
// behind and its slot was passed no more than 15 seconds ago.
#pragma once

#include <array>
#include <cstdint>

#include "windows/runner/platform/core/clock.h"

namespace kivovpn::ovpn {

class ReplayWindow {
 public:
  static constexpr uint32_t kWindowSize = 64;
  static constexpr uint64_t kBacktrackMs = 15'000;

  explicit ReplayWindow(const platform::Clock& clock) : clock_(clock) {}

  // Whether the pair would be accepted; nothing changes, so a packet that later fails to
  // authenticate leaves no trace.
  bool Check(uint32_t time, uint32_t id) const;
  // Records a pair that passed Check and authenticated.
  void Accept(uint32_t time, uint32_t id);

 private:
  const platform::Clock& clock_;
  bool started_ = false;
  uint32_t time_ = 0;
  uint32_t highest_ = 0;
  uint64_t seen_ = 0;  // bit i: id highest_ - i was accepted
  // For each id behind highest_ (by id modulo the window): when the window moved past it.
  std::array<uint64_t, kWindowSize> passed_ms_{};
};

}  // namespace kivovpn::ovpn
