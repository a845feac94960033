// What the connect benchmarks share: the line of a failed step, the check of the replies to a
// relay, a percentile of a run's times and one table row of median, 90th percentile and maximum.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"

namespace kivovpn::host::bench {

// The rounds the command line asks for (its one argument), else the benchmark's default.
inline int RoundsFromCommandLine(int argc, char** argv, int fallback) {
  const int asked = argc == 2 ? std::atoi(argv[1]) : 0;
  return asked > 0 ? asked : fallback;
}

// A step that failed: what it was, printed before the benchmark unwinds and cleans up.
inline bool Failed(const std::string& what) {
  std::printf("failed: %s\n", what.c_str());
  return false;
}

inline bool AllSucceeded(const std::vector<codec::DecodedEnvelope>& replies, size_t expected,
                         const std::string& what) {
  if (replies.size() != expected) return Failed(what + ": no reply");
  for (const codec::DecodedEnvelope& reply : replies) {
    if (reply.kind != codec::EnvelopeKind::kSuccess) {
      return Failed(what + ": " + testing::ReplyOutcome(reply));
    }
  }
  return true;
}

inline double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

// The header line of the rows below.
inline void PrintTimesHeader(const char* what) {
  std::printf("%-34s %6s %9s %9s %9s\n", what, "n", "median", "p90", "max");
}

// One row; nothing for a step that was never measured.
inline void PrintTimes(const char* what, const std::vector<double>& seconds) {
  if (seconds.empty()) return;
  std::printf("%-34s %6zu %9.3f %9.3f %9.3f\n", what, seconds.size(), Percentile(seconds, 0.5),
              Percentile(seconds, 0.9), Percentile(seconds, 1.0));
}

}  // namespace kivovpn::host::bench
