// When a file's times can be trusted to show its next change.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kivovpn::platform {

// A file changed twice within one tick of the file system's clock can keep its times: what is kept
// about a file (a verdict, a set of anchors, a held folder) is trusted only once its times are this
// far in the past, so that such a change cannot hide behind what was kept.
inline constexpr std::chrono::seconds kSettleTime{2};

inline bool IsSettled(int64_t modified_ns, int64_t changed_ns,
                      std::chrono::system_clock::time_point now) {
  const auto latest = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::max(modified_ns, changed_ns))));
  return latest < now - kSettleTime;
}

}  // namespace kivovpn::platform
