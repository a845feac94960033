/*
 * Checks the text form of a trace line: a UTC time, the area, the event and then whichever
 * optional fields are set, as key=value pairs. Three rules for unfit input are told apart here: a
 * text that is no identifier is replaced by "redacted", while a number out of range or an unknown
 * family is left out with its key. Most tests run a table of cases through FormatTraceLine and
 * compare the whole line, so an extra or misplaced element fails as well.
 */
#include "app/runtime/trace_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kivovpn::app {
namespace {

// 2026-03-04T08:15:02.417093Z, worked out with an independent calendar.
constexpr int64_t kExampleTime = 1'772'612'102'417'093;

// The input counts microseconds since 1970. The fraction has three digits when the value is a
// whole number of milliseconds and six otherwise: a remainder of 417,000 gives .417, 417,093 gives
// .417093, and 1 gives .000001 with its leading zeros kept.
TEST(TraceLine, WritesTheTimeInMillisecondsOrMicroseconds) {
  struct Case {
    int64_t micros;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {kExampleTime, "2026-03-04T08:15:02.417093Z"},
      {1'772'612'102'417'000, "2026-03-04T08:15:02.417Z"},
      {1'709'251'199'999'999, "2024-02-29T23:59:59.999999Z"},  // a leap day
      {1'798'761'599'000'001, "2026-12-31T23:59:59.000001Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatTraceTime(c.micros), c.text) << c.micros;
}

// Sets the fields together to fix their order in the line. Designated initialisers must follow the
// order in which TraceFields declares its members, so reordering the struct stops this from
// compiling. The zero count is written, which tells a field set to zero from one that is not set.
TEST(TraceLine, WritesEveryElementInItsOrder) {
  const TraceFields all = {.code = "network_error",
                           .stage = "tls_handshake",
                           .duration_ms = 132,
                           .windows_error = -5,
                           .tls_error = 337047686,
                           .trust_status = 32,
                           .http_status = 503,
                           .request_id = 17,
                           .connection_id = 4,
                           .attempt = 1,
                           .family = "ipv4",
                           .error_kind = "socket",
                           .reason = "peer_closed",
                           .count = 0,
                           .bytes = 2048};
  EXPECT_EQ(FormatTraceLine(kExampleTime, "api_transport", "tls_completed", all),
            "2026-03-04T08:15:02.417093Z area=api_transport event=tls_completed "
            "code=network_error stage=tls_handshake duration_ms=132 windows_error=-5 "
            "tls_error=337047686 trust_status=32 http_status=503 request_id=17 connection_id=4 "
            "attempt=1 family=ipv4 error_kind=socket reason=peer_closed count=0 bytes=2048");
  // With no field set the line ends after the event, without a trailing space.
  EXPECT_EQ(FormatTraceLine(kExampleTime, "startup", "begin", {}),
            "2026-03-04T08:15:02.417093Z area=startup event=begin");
}

TEST(TraceLine, RedactsEveryTextThatIsNotAnIdentifier) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Small letters, digits, dot, hyphen and underscore pass, up to 80 characters. Among the refused
  // texts, a space, a line break or an equals sign would make the key=value layout ambiguous or
  // split the line.
  const Case kCases[] = {
      {"wireguard.road-2_x", "wireguard.road-2_x"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), "redacted"},
      {"Connect", "redacted"},
      {"", "redacted"},
      {"two words", "redacted"},
      {"line\r\nend", "redacted"},
      {"caf\xc3\xa9", "redacted"},
      {"a=b", "redacted"},
  };
  for (const Case& c : kCases) {
    const std::string& w = c.written;
    // The same text goes into six places at once, so a place that skipped the check would show.
    // The family is absent because it follows a rule of its own, tested further down.
    EXPECT_EQ(
        FormatTraceLine(0, c.text, c.text,
                        {.code = c.text, .stage = c.text, .error_kind = c.text, .reason = c.text}),
        "1970-01-01T00:00:00.000Z area=" + w + " event=" + w + " code=" + w + " stage=" + w +
            " error_kind=" + w + " reason=" + w)
        << c.text;
  }
}

TEST(TraceLine, LeavesOutNumbersOutsideTheirRangeWithoutClamping) {
  using Setter = std::function<void(TraceFields&, int64_t)>;
  struct Case {
    std::string_view key;
    Setter set;
    int64_t value;
    bool written;
  };
  // Each setter fills a single field, so the expected line is the bare one plus at most one
  // element.
  const Setter duration = [](TraceFields& f, int64_t v) { f.duration_ms = v; };
  const Setter windows = [](TraceFields& f, int64_t v) { f.windows_error = v; };
  const Setter tls = [](TraceFields& f, int64_t v) { f.tls_error = v; };
  const Setter trust = [](TraceFields& f, int64_t v) { f.trust_status = v; };
  const Setter http = [](TraceFields& f, int64_t v) { f.http_status = v; };
  const Setter request = [](TraceFields& f, int64_t v) { f.request_id = v; };
  const Setter connection = [](TraceFields& f, int64_t v) { f.connection_id = v; };
  const Setter attempt = [](TraceFields& f, int64_t v) { f.attempt = v; };
  const Setter count = [](TraceFields& f, int64_t v) { f.count = v; };
  const Setter bytes = [](TraceFields& f, int64_t v) { f.bytes = v; };
  // The rows sit on both sides of a limit. For example, duration_ms ends at 86,400,000, which is
  // 24 hours. windows_error runs from -2^31 to 2^32 - 1, so a 32-bit code fits whether it was read
  // as signed or unsigned, while tls_error stays within the signed range. The ids and the attempt
  // start at 1, so zero is left out there.
  const Case kCases[] = {
      {"duration_ms", duration, -1, false},
      {"duration_ms", duration, 0, true},
      {"duration_ms", duration, 86'400'000, true},
      {"duration_ms", duration, 86'400'001, false},
      {"windows_error", windows, -2'147'483'649, false},
      {"windows_error", windows, -2'147'483'648, true},
      {"windows_error", windows, 4'294'967'295, true},
      {"windows_error", windows, 4'294'967'296, false},
      {"tls_error", tls, -2'147'483'648, true},
      {"tls_error", tls, -2'147'483'649, false},
      {"tls_error", tls, 2'147'483'647, true},
      {"tls_error", tls, 2'147'483'648, false},
      {"trust_status", trust, -1, false},
      {"trust_status", trust, 4'294'967'295, true},
      {"trust_status", trust, 4'294'967'296, false},
      {"http_status", http, 99, false},
      {"http_status", http, 100, true},
      {"http_status", http, 599, true},
      {"http_status", http, 600, false},
      {"request_id", request, 0, false},
      {"request_id", request, 1, true},
      {"request_id", request, 2'147'483'647, true},
      {"request_id", request, 2'147'483'648, false},
      {"connection_id", connection, 0, false},
      {"connection_id", connection, 2'147'483'647, true},
      {"attempt", attempt, 0, false},
      {"attempt", attempt, 1, true},
      {"attempt", attempt, 32, true},
      {"attempt", attempt, 33, false},
      {"count", count, -1, false},
      {"count", count, 1'000'000, true},
      {"count", count, 1'000'001, false},
      {"bytes", bytes, 2'147'483'647, true},
      {"bytes", bytes, 2'147'483'648, false},
  };
  for (const Case& c : kCases) {
    // Fresh for each row, so that no value from an earlier row remains set.
    TraceFields fields;
    c.set(fields, c.value);
    const std::string line = FormatTraceLine(0, "a", "e", fields);
    const std::string base = "1970-01-01T00:00:00.000Z area=a event=e";
    // An attempt of 32 gives the base plus " attempt=32"; 33 gives the base alone and not the
    // nearest limit.
    EXPECT_EQ(line,
              c.written ? base + " " + std::string(c.key) + "=" + std::to_string(c.value) : base)
        << c.key << " " << c.value;
  }
}

TEST(TraceLine, WritesOnlyTheThreeFamilies) {
  struct Case {
    std::optional<std::string> family;
    std::string_view suffix;
  };
  // The match is exact, including case. An unknown family disappears from the line instead of
  // being written as "redacted".
  const Case kCases[] = {
      {"ipv4", " family=ipv4"},
      {"ipv6", " family=ipv6"},
      {"system", " family=system"},
      {"IPv4", ""},
      {"ipv5", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatTraceLine(0, "a", "e", {.family = c.family}),
              "1970-01-01T00:00:00.000Z area=a event=e" + std::string(c.suffix))
        << c.family.value_or("(none)");
  }
}

}  // namespace
}  // namespace kivovpn::app
