// What the receiver's replay check must decide, written plainly for the fuzz targets that feed it
// reordered, repeated and delayed packets: every accepted pair is remembered, and the time at which
// the highest id first went past each id is looked up in the list of the highest id's steps.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace kivovpn::ovpn::fuzzing {

class ReplayModel {
 public:
  static constexpr uint32_t kWindow = 64;
  static constexpr uint64_t kBacktrackMs = 15'000;

  bool WouldAccept(uint32_t time, uint32_t id, uint64_t now_ms) const {
    if (id == 0) return false;
    if (!started_ || time > time_) return true;
    if (time < time_) return false;
    if (id > highest_) return true;
    if (accepted_.contains(id) || highest_ - id >= kWindow) return false;
    // The first step of the highest id past this one; ids below the first one count as passed
    // when the window started.
    uint64_t passed_ms = steps_.front().first;
    for (const auto& [at_ms, highest] : steps_) {
      if (highest > id) {
        passed_ms = at_ms;
        break;
      }
    }
    return now_ms - passed_ms <= kBacktrackMs;
  }

  void Accept(uint32_t time, uint32_t id, uint64_t now_ms) {
    if (!started_ || time > time_) {
      started_ = true;
      time_ = time;
      highest_ = id;
      accepted_ = {id};
      steps_ = {{now_ms, id}};
      return;
    }
    accepted_.insert(id);
    if (id > highest_) {
      highest_ = id;
      steps_.emplace_back(now_ms, id);
    }
  }

 private:
  bool started_ = false;
  uint32_t time_ = 0;
  uint32_t highest_ = 0;
  std::set<uint32_t> accepted_;
  std::vector<std::pair<uint64_t, uint32_t>> steps_;  // (when, new highest id)
};

}  // namespace kivovpn::ovpn::fuzzing
