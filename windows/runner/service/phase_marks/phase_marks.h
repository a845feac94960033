// Where a connect's time goes, for the connect benchmarks. Each mark appends a line
// "<phase> <microseconds on the monotonic clock>" to the file "phase-marks" in the service's
// runtime folder, but only while that file is there as a root-owned regular file nobody else may
// write (a benchmark run makes it); otherwise a mark writes nothing. A phase's line is written as
// it ends, so its time is the gap to the mark before; the service and its tunnel service mark into
// the same file on the same clock. Phase names and times only.
#pragma once

#include <string_view>

namespace kivovpn::phase_marks {

inline constexpr std::string_view kPhaseMarksFile = "phase-marks";

void MarkPhase(std::string_view phase);

}  // namespace kivovpn::phase_marks
