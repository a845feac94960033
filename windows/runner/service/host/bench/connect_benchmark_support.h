// What the connect benchmarks share: the line of a failed step, the check of the replies to a
// relay, a percentile of a run's times, one table row of median, 90th percentile and maximum, and
// the service's phase marks of a connect gathered into one row per phase.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/phase_marks/phase_marks.h"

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

// The phase marks the installed service and its tunnel service write while the file is there: made
// root-only for the run, emptied before each connect and read after its reply.
class PhaseMarks {
 public:
  explicit PhaseMarks(const std::filesystem::path& runtime_folder)
      : file_(runtime_folder / phase_marks::kPhaseMarksFile) {
    Clear();
    ::chmod(file_.c_str(), S_IRUSR | S_IWUSR);
  }
  ~PhaseMarks() {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }

  void Clear() const { std::ofstream(file_, std::ios::trunc).close(); }

  // Each phase's time, the gap to the mark before it, added to its row; rows in the order the
  // phases first came. The first mark only starts the clock.
  void AddRound(std::vector<std::pair<std::string, std::vector<double>>>& rows) const {
    std::vector<std::pair<int64_t, std::string>> marks;
    std::ifstream in(file_);
    std::string phase;
    int64_t micros = 0;
    while (in >> phase >> micros) marks.emplace_back(micros, phase);
    std::stable_sort(marks.begin(), marks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < marks.size(); ++i) {
      const double seconds = static_cast<double>(marks[i].first - marks[i - 1].first) / 1e6;
      auto row = std::find_if(rows.begin(), rows.end(),
                              [&](const auto& r) { return r.first == marks[i].second; });
      if (row == rows.end()) row = rows.insert(rows.end(), {marks[i].second, {}});
      row->second.push_back(seconds);
    }
    if (marks.size() > 1) {
      const double total = static_cast<double>(marks.back().first - marks.front().first) / 1e6;
      auto row = std::find_if(rows.begin(), rows.end(),
                              [](const auto& r) { return r.first == kMarkedTotal; });
      if (row == rows.end()) row = rows.insert(rows.end(), {kMarkedTotal, {}});
      row->second.push_back(total);
    }
  }

  static constexpr const char* kMarkedTotal = "(first to last mark)";

 private:
  std::filesystem::path file_;
};

// The phases' rows, the total last.
inline void PrintPhases(const std::vector<std::pair<std::string, std::vector<double>>>& rows) {
  std::vector<std::pair<std::string, std::vector<double>>> ordered = rows;
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const auto& r) { return r.first != PhaseMarks::kMarkedTotal; });
  for (const auto& [phase, seconds] : ordered) {
    PrintTimes(("  phase " + phase).c_str(), seconds);
  }
}

}  // namespace kivovpn::host::bench
