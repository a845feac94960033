/*
 * Keeps a bit map of accepted ids at and below the highest one, plus a time stamp per slot. Check
 * only reads this state and Accept changes it, so Accept relies on Check having passed the same
 * pair: the final shift needs a distance below 64.
 */
#include "windows/runner/ovpn/replay_window.h"

namespace kivovpn::ovpn {

bool ReplayWindow::Check(uint32_t time, uint32_t id) const {
  if (id == 0) return false;
  if (!started_ || time > time_) return true;
  if (time < time_) return false;
  if (id > highest_) return true;
  const uint32_t behind = highest_ - id;
  if (behind >= kWindowSize) return false;
  if (seen_ >> behind & 1) return false;
  return clock_.NowMs() - passed_ms_[id % kWindowSize] <= kBacktrackMs;
}

void ReplayWindow::Accept(uint32_t time, uint32_t id) {
  const uint64_t now = clock_.NowMs();
  if (!started_ || time > time_) {
    // A new time starts a fresh window; the ids below this one count as just passed.
    started_ = true;
    time_ = time;
    highest_ = id;
    seen_ = 1;
    passed_ms_.fill(now);
    return;
  }
  if (id > highest_) {
    // From highest 10 to id 13, ids 11 and 12 are stamped now and the map shifts by 3, leaving 10
    // at bit 3 and 13 at bit 0.
    const uint32_t advance = id - highest_;
    const uint32_t first_gap = advance > kWindowSize ? id - kWindowSize : highest_ + 1;
    for (uint32_t gap = first_gap; gap < id; ++gap) passed_ms_[gap % kWindowSize] = now;
    // Shifting a 64-bit value by 64 or more is undefined, so a jump that far starts a new map.
    seen_ = advance >= kWindowSize ? 1 : (seen_ << advance | 1);
    highest_ = id;
    return;
  }
  seen_ |= uint64_t{1} << (highest_ - id);
}

}  // namespace kivovpn::ovpn
