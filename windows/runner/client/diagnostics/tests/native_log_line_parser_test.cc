// The line grammar of the native diagnostic log: lengths, the time stamp, single spaces, keys
// kept once, numbers and words kept, replaced or dropped, and the events each area may carry.
#include "windows/runner/client/diagnostics/native_log_line_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

namespace kivovpn::client::diagnostics {
namespace {

using codec::TypedValueMap;

// The 24 bytes serve twice: as the head of the lines and as the timestamp expected back, because
// the parser hands the stamp on as text.
constexpr char kStamp[] = "2024-03-05T07:08:09.012Z";

// Adds the stamp and the one space that must follow it, so a case lists only its fields. A rest
// that begins with a space therefore yields two in a row, which the parser refuses.
std::string Line(const std::string& rest) { return kStamp + (" " + rest); }

// A line of exactly `size` bytes: a valid head padded by an ignored field.
std::string LineOfSize(size_t size) {
  std::string line = Line("area=broker event=broker_ready pad=");
  // The size must be at least that of the head, 60 bytes, or the unsigned subtraction wraps to a
  // huge count. For 4096 it appends 4036 letters.
  line.append(size - line.size(), 'a');
  return line;
}

// Passes the text on as raw bytes, without a line feed. No value means the whole line was refused;
// a map means it was accepted, perhaps with some fields replaced or dropped.
std::optional<TypedValueMap> Parse(const std::string& line) {
  return ParseNativeDiagnosticLog(
      std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

// Builds the full map a good line gives: the case's own fields plus the three that each accepted
// event carries.
TypedValueMap Event(std::string_view area, std::string_view event, TypedValueMap fields = {}) {
  fields.insert_or_assign("timestamp", kStamp);
  fields.insert_or_assign("area", area);
  fields.insert_or_assign("event", event);
  return fields;
}

TEST(ParseNativeDiagnosticLog, TheLineTable) {
  // Shared by the cases whose extra fields are ignored. The maps are compared whole, so an ignored
  // key such as pad must not turn up in the result.
  const TypedValueMap ready = Event("broker", "broker_ready");
  struct Case {
    std::string line;
    // Empty when the line must be refused as a whole. A bad value alone need not do that, so such
    // cases expect a map.
    std::optional<TypedValueMap> expected;
  };
  // What happens to a bad value depends on its key. An unreadable code or error becomes
  // "unknown_error", an action outside the known words becomes "unknown", and a bad stage or byte
  // count is dropped. Digits are limited as well as the value: code=0000000007 has ten digits and
  // gives 7, while 00000000001 has eleven and gives the placeholder. In the snapshot case
  // stage=bogus is dropped first, so stage=connected is not a repeat and is kept, whereas code=5
  // twice refuses the line.
  const Case cases[] = {
      {Line("area=broker event=broker_ready"), ready},
      {Line("area=broker event=broker_ready\r"), ready},
      {Line("area=broker event=broker_ready "), ready},  // one space at the end only ends it
      {Line("area=broker event=broker_ready \r"), ready},
      {Line("area=broker event=broker_ready\r\r"), std::nullopt},
      // Lengths: 24 and 25 bytes are too short for an event, 4,096 is the most (a CR aside).
      {kStamp, std::nullopt},
      {Line(""), std::nullopt},
      {LineOfSize(4096), ready},
      {LineOfSize(4096) + "\r", ready},
      {LineOfSize(4097), std::nullopt},
      // Codes: a 32-bit number, a known word, anything else a placeholder.
      {Line("area=wireguard event=connect_started code=1460"),
       Event("wireguard", "connect_started", {{"code", int64_t{1460}}})},
      {Line("area=wireguard event=connect_failed code=4294967295"),
       Event("wireguard", "connect_failed", {{"code", int64_t{4294967295}}})},
      {Line("area=wireguard event=connect_failed code=0000000007"),
       Event("wireguard", "connect_failed", {{"code", int64_t{7}}})},
      {Line("area=wireguard event=connect_failed code=4294967296"),
       Event("wireguard", "connect_failed", {{"code", "unknown_error"}})},
      {Line("area=wireguard event=connect_failed code=00000000001"),
       Event("wireguard", "connect_failed", {{"code", "unknown_error"}})},
      {Line("area=wireguard event=connect_failed code=words"),
       Event("wireguard", "connect_failed", {{"code", "unknown_error"}})},
      {Line("area=runtime event=runtime_status_unavailable code=runtime_unavailable"),
       Event("runtime", "runtime_status_unavailable", {{"code", "runtime_unavailable"}})},
      // Spaces and tokens.
      {Line("area=broker  event=broker_ready"), std::nullopt},
      {Line(" area=broker event=broker_ready"), std::nullopt},
      {Line("area=broker event=broker_ready code="), std::nullopt},
      {Line("area=broker event=broker_ready =5"), std::nullopt},
      {Line("area=broker event=broker_ready loose"), std::nullopt},
      {Line("area=broker event=broker_ready a=b=c"), ready},  // the first '=' splits
      // Keys: once each (the time stamp's included), at most 40 bytes.
      {Line("area=broker area=broker event=broker_ready"), std::nullopt},
      {Line("area=broker event=broker_ready code=5 code=5"), std::nullopt},
      {Line("area=broker event=broker_ready timestamp=1"), std::nullopt},
      {Line("area=broker event=broker_ready " + std::string(40, 'k') + "=1"), ready},
      {Line("area=broker event=broker_ready " + std::string(41, 'k') + "=1"), std::nullopt},
      {Line("area=broker event=" + std::string(81, 'e')), std::nullopt},
      // A dropped value leaves its key free; an ignored key may come again.
      {Line("area=wireguard event=connection_attempt_snapshot stage=bogus tx_bytes=12a "
            "stage=connected rx_bytes=99 other=1 other=2"),
       Event("wireguard", "connection_attempt_snapshot",
             {{"stage", "connected"}, {"rx_bytes", int64_t{99}}})},
      {Line("area=openvpn event=connection_attempt_snapshot first_error=openvpn_stop_timeout "
            "last_error=nope failure_before_stop=none first_failed_action=route_create "
            "last_action=route_delete last_event=CONNECTED handshake=1"),
       Event("openvpn", "connection_attempt_snapshot",
             {{"first_error", "openvpn_stop_timeout"},
              {"last_error", "unknown_error"},
              {"failure_before_stop", "none"},
              {"first_failed_action", "route_create"},
              {"last_action", "unknown"},
              {"last_event", "CONNECTED"},
              {"handshake", int64_t{1}}})},
      // Areas and their events.
      {Line("area=openvpn event=cleanup_snapshot last_action=route_delete"),
       Event("openvpn", "cleanup_snapshot", {{"last_action", "unknown"}})},
      {Line("area=wireguard event=cleanup_snapshot"), std::nullopt},
      {Line("area=openvpn event=suspendForMigration_succeeded"),
       Event("openvpn", "suspendForMigration_succeeded")},
      {Line("area=openvpn event=suspendForMigration_done"), std::nullopt},
      {Line("area=protection event=filters_restored"), Event("protection", "filters_restored")},
      {Line("area=protection event=filters_restored_prepared"),
       Event("protection", "filters_restored_prepared")},
      {Line("area=protection event=filters_restore_failed code=5"),
       Event("protection", "filters_restore_failed", {{"code", int64_t{5}}})},
      {Line("area=protection event=filter_watch_failed code=8"),
       Event("protection", "filter_watch_failed", {{"code", int64_t{8}}})},
      {Line("area=protection event=broker_ready"), std::nullopt},
      {Line("area=protection event=connect_failed"), std::nullopt},
      {Line("area=runtime event=broker_ready"), std::nullopt},
      {Line("area=service event=broker_ready"), std::nullopt},
      {Line("event=broker_ready"), std::nullopt},
      {Line("area=broker"), std::nullopt},
      // Only the time stamp's shape counts.
      {"2024-13-05T99:08:09.012Z area=broker event=broker_ready",
       TypedValueMap{{"timestamp", "2024-13-05T99:08:09.012Z"},
                     {"area", "broker"},
                     {"event", "broker_ready"}}},
      {"2024-03-05 07:08:09.012Z area=broker event=broker_ready", std::nullopt},
      {"2024-03-05T07:08:09.01xZ area=broker event=broker_ready", std::nullopt},
      {"2024-03-05T07:08:09.012Zarea=broker event=broker_ready", std::nullopt},
  };
  for (const Case& c : cases) {
    // The message shows only the first 120 bytes, enough to tell the cases apart without printing
    // the lines of about 4096 bytes in full.
    EXPECT_EQ(Parse(c.line), c.expected) << c.line.substr(0, 120);
  }
}

// Covers the number parser on its own, where a refusal shows as an empty result and not as the
// placeholder the line parser puts in its place.
TEST(ParseDecimalU32, DigitsUpToTheLargestValue) {
  EXPECT_EQ(ParseDecimalU32("0"), 0u);
  // The largest 32-bit value, 2 to the power of 32 less 1; the next number up is the first to be
  // refused for its size.
  EXPECT_EQ(ParseDecimalU32("4294967295"), 4294967295u);
  // Only digits count: empty text, a sign, a trailing space and a hexadecimal prefix are all
  // refused, not read up to the first bad character. The two large numbers must be refused too and
  // not wrap, as 4294967296 would otherwise come out as 0.
  for (const char* text : {"", "4294967296", "99999999999", "-1", "+1", "1 ", "0x10"}) {
    EXPECT_EQ(ParseDecimalU32(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
