#include "app/account/api_trace_request_counter.h"

namespace kivovpn::app {

ApiTraceRequestCounter& ApiTraceRequestCounter::Shared() {
  // One sequence for the whole process, so two clients never hand out the same id at once.
  static ApiTraceRequestCounter counter;
  return counter;
}

}  // namespace kivovpn::app
