/*
 * Checks the events of a report's timeline. The constructor takes an optional code, a kind, a
 * stage and an optional HTTP status and throws a FormatError for a value outside its set or range;
 * ToJson then adds the offset, which the event itself does not hold.
 */
#include "app/model/report/diagnostic_event.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// The source is written as "controller" without being passed in. Without a code or status the
// member is left out, as in the first row.
TEST(DiagnosticEvent, WritesTheControllersEventWithItsOffset) {
  const struct {
    DiagnosticEvent event;
    int64_t offset_ms;
    std::string json;
  } kCases[] = {
      {DiagnosticEvent(std::nullopt, "begin", "tunnel_start"), 0,
       R"({"source":"controller","stage":"tunnel_start","event":"begin","offset_ms":0})"},
      // The code is the report's: renamed, kept, or folded into "unknown_error".
      {DiagnosticEvent("network_unreachable", "error", "handshake", 504), 600000,
       R"({"source":"controller","stage":"handshake","event":"error","offset_ms":600000,)"
       R"("code":"network_error","http_status":504})"},
      {DiagnosticEvent("tls_handshake_failed", "retry", "api_request"), 17,
       R"({"source":"controller","stage":"api_request","event":"retry","offset_ms":17,)"
       R"("code":"tls_handshake_failed"})"},
      {DiagnosticEvent("made_up", "cancelled", "cleanup", 100), 1,
       R"({"source":"controller","stage":"cleanup","event":"cancelled","offset_ms":1,)"
       R"("code":"unknown_error","http_status":100})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.event.ToJson(c.offset_ms).dump(), c.json);
}

// The code is absent throughout, so only the kind, stage or status can be at fault. A status of 99
// or 600 throws here, whereas DiagnosticError drops it.
TEST(DiagnosticEvent, RefusesWhatAnEventMayNotHold) {
  const struct {
    const char* kind;
    const char* stage;
    std::optional<int64_t> http_status;
  } kCases[] = {
      {"started", "startup", std::nullopt},  // not an event kind
      {"begin", "Startup", std::nullopt},
      {"begin", "tcp_connect", std::nullopt},  // a trace stage, not a report stage
      {"begin", "startup", 99},
      {"begin", "startup", 600},
  };
  for (const auto& c : kCases) {
    EXPECT_THROW(DiagnosticEvent(std::nullopt, c.kind, c.stage, c.http_status), FormatError)
        << c.kind << " " << c.stage;
  }
}

}  // namespace
}  // namespace kivovpn::app
