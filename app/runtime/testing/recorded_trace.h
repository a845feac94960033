// Test support: a trace log of the test's own behind DiagnosticLog that keeps every recorded
// event as "area event code" ("-" without a code), for tests that check what was traced.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/runtime/testing/scoped_trace_log.h"

namespace kivovpn::app::testing {

class RecordedTrace {
 public:
  RecordedTrace();
  ~RecordedTrace();
  RecordedTrace(const RecordedTrace&) = delete;
  RecordedTrace& operator=(const RecordedTrace&) = delete;

  const std::vector<std::string>& events() const { return events_; }
  void Clear() { events_.clear(); }

 private:
  ScopedTraceLog log_;
  std::vector<std::string> events_;
  std::function<void()> stop_observing_;
};

}  // namespace kivovpn::app::testing
