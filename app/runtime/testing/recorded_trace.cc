/*
 * Observes its own log from construction to destruction, flattening each event into one string.
 */
#include "app/runtime/testing/recorded_trace.h"

#include <optional>
#include <string_view>

namespace kivovpn::app::testing {

RecordedTrace::RecordedTrace()
    : stop_observing_(log_.log().Observe([this](std::string_view area, std::string_view event,
                                                std::optional<std::string_view> code) {
        events_.push_back(std::string(area) + " " + std::string(event) + " " +
                          std::string(code.value_or("-")));
      })) {}

// Unsubscribed before the members go: log_ is destroyed after events_, which the observer writes
// to.
RecordedTrace::~RecordedTrace() { stop_observing_(); }

}  // namespace kivovpn::app::testing
