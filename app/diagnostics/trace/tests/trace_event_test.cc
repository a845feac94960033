/*
 * Checks the trace line reader and the event sanitizer by comparing JSON text, so the order of the
 * members counts as well as their values. One test sends the writer's own output through the
 * reader, one gives the reader short lines to accept or refuse, and the last hands objects
 * straight to the sanitizer, with nulls, floats and wrong types that a text line cannot carry. An
 * empty optional stands for a refusal throughout.
 */
#include "app/diagnostics/trace/trace_event.h"

#include <gtest/gtest.h>

#include <string>

#include "app/runtime/trace_line.h"

namespace kivovpn::app {
namespace {

// A real leap day with three fraction digits, a form that normalising leaves as it is, so the
// cases built on it turn on the parts after the time.
constexpr std::string_view kTime = "2024-02-29T10:00:00.000Z";

// Gives the event as compact text, or none for a refused line, so a failed comparison prints both
// sides readably.
std::optional<std::string> Parsed(std::string_view line) {
  const std::optional<Json> event = ParseTraceLine(line);
  if (!event) return std::nullopt;
  return event->dump();
}

// Many values sit on a limit of their range, such as attempt 32, http_status 599 and windows_error
// -2147483648, so a range narrowed by one fails here. The zero in bytes must come back too: zero
// is a value, not an absent field.
TEST(ParseTraceLine, ReadsBackWhatTheTraceWrites) {
  // The module's own writer, every field filled: the reader takes it back whole, in its order.
  const TraceFields all{.code = "tls_handshake_failed",
                        .stage = "tls_handshake",
                        .duration_ms = 86400000,
                        .windows_error = -2147483648LL,
                        .tls_error = 2147483647,
                        .trust_status = 4294967295LL,
                        .http_status = 599,
                        .request_id = 2147483647,
                        .connection_id = 1,
                        .attempt = 32,
                        .family = "ipv6",
                        .error_kind = "tls",
                        .reason = "certificate_revoked",
                        .count = 1000000,
                        .bytes = 0};
  // Falls on 2026-03-08T20:00:00.123456Z, inside the years the reader takes, and its last digits
  // need all six places of the fraction.
  const int64_t micros = 1773000000123456;
  // The expected order is the whitelist's: stage comes before code, although the fields above name
  // code first.
  EXPECT_EQ(Parsed(FormatTraceLine(micros, "api_transport", "tls_completed", all)),
            R"({"timestamp":")" + FormatTraceTime(micros) +
                R"(","area":"api_transport","event":"tls_completed","stage":"tls_handshake",)"
                R"("code":"tls_handshake_failed","family":"ipv6","error_kind":"tls",)"
                R"("reason":"certificate_revoked","duration_ms":86400000,)"
                R"("windows_error":-2147483648,"tls_error":2147483647,)"
                R"("trust_status":4294967295,"http_status":599,"request_id":2147483647,)"
                R"("connection_id":1,"attempt":32,"count":1000000,"bytes":0})");
}

// The accepted lines show what is rewritten: .5 becomes .500, a missing fraction becomes .000, six
// digits stay, and attempt=01 becomes 1. A refusal can rest on length alone: count=000000000001
// has the value one but twelve digits, one more than the reader allows. A double or trailing space
// is refused because it leaves an empty part without an equals sign.
TEST(ParseTraceLine, NormalisesTheTimeAndRefusesEveryForeignPart) {
  const struct {
    std::string line;
    std::optional<std::string> event;
  } kCases[] = {
      {std::string(kTime) + " area=network event=started",
       R"({"timestamp":"2024-02-29T10:00:00.000Z","area":"network","event":"started"})"},
      // Written in another order, read back in the fixed one.
      {"2024-02-29T10:00:00.5Z count=7 event=started area=network",
       R"({"timestamp":"2024-02-29T10:00:00.500Z","area":"network","event":"started","count":7})"},
      {"2024-02-29T10:00:00Z area=network event=started",
       R"({"timestamp":"2024-02-29T10:00:00.000Z","area":"network","event":"started"})"},
      {"2024-02-29T10:00:00.000001Z area=network event=started attempt=01",
       R"({"timestamp":"2024-02-29T10:00:00.000001Z","area":"network","event":"started",)"
       R"("attempt":1})"},
      {"2024-02-30T10:00:00.000Z area=network event=started", std::nullopt},  // no such day
      {"2023-02-29T10:00:00.000Z area=network event=started", std::nullopt},
      {"2024-01-01T24:00:00.000Z area=network event=started", std::nullopt},
      {"2100-01-01T10:00:00.000Z area=network event=started", std::nullopt},
      {"1999-12-31T10:00:00.000Z area=network event=started", std::nullopt},
      {"2024-01-01T10:00:00.1234567Z area=network event=started", std::nullopt},
      {"2024-01-01T10:00:00.000+00:00 area=network event=started", std::nullopt},
      {"2024-01-01T10:00:00. area=network event=started", std::nullopt},
      {std::string(kTime) + " area=network event=started colour=red", std::nullopt},
      {std::string(kTime) + " area=network event=started area=network", std::nullopt},
      {std::string(kTime) + " area=network  event=started", std::nullopt},
      {std::string(kTime) + " area=network event=started ", std::nullopt},
      {std::string(kTime) + " area=network event=started attempt=33", std::nullopt},
      {std::string(kTime) + " area=network event=started attempt=0", std::nullopt},
      {std::string(kTime) + " area=network event=started http_status=ok", std::nullopt},
      {std::string(kTime) + " area=network event=started count=000000000001", std::nullopt},
      {std::string(kTime) + " area=network event=started count=1.0", std::nullopt},
      {std::string(kTime) + " area=Network event=started", std::nullopt},
      {std::string(kTime) + " area=network event=started code=made_up", std::nullopt},
      {std::string(kTime) + " area=network", std::nullopt},
      {std::string(kTime) + " area=network stage=dns_apply", std::nullopt},   // no event
      {std::string(kTime) + " event=started stage=dns_apply", std::nullopt},  // no area
      {std::string(kTime) + " area=network event=started=1", std::nullopt},
      {std::string(kTime) + " =network event=started", std::nullopt},
      {std::string(kTime) + " area=network event", std::nullopt},
      {std::string(kTime), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(Parsed(c.line), c.event) << c.line;
}

// The cases reach the type checks directly: "2" is not a number, 2.0 is not an integer, and bytes
// of 2147483648 is one above its maximum.
TEST(SanitizeTraceEvent, ChecksEveryMemberAndWritesTheFixedOrder) {
  const struct {
    std::string_view name;
    Json event;
    std::optional<std::string> sanitized;
  } kCases[] = {
      {"ordered",
       {{"count", 2},
        {"event", "started"},
        {"timestamp", "2026-12-16T09:30:05.1Z"},
        {"area", "update"}},
       R"({"timestamp":"2026-12-16T09:30:05.100Z","area":"update","event":"started","count":2})"},
      {"an update word as code",
       {{"timestamp", "2026-12-16T09:30:05Z"},
        {"area", "update"},
        {"event", "operation_started"},
        {"code", "check"}},
       R"({"timestamp":"2026-12-16T09:30:05.000Z","area":"update","event":"operation_started",)"
       R"("code":"check"})"},
      {"null area",
       {{"timestamp", "2026-12-16T09:30:05Z"}, {"area", nullptr}, {"event", "started"}},
       std::nullopt},
      {"null member",
       {{"timestamp", "2026-12-16T09:30:05Z"},
        {"area", "update"},
        {"event", "started"},
        {"stage", nullptr}},
       std::nullopt},
      {"a number as text",
       {{"timestamp", "2026-12-16T09:30:05Z"},
        {"area", "update"},
        {"event", "started"},
        {"count", "2"}},
       std::nullopt},
      {"a text as number",
       {{"timestamp", "2026-12-16T09:30:05Z"}, {"area", 1}, {"event", "started"}},
       std::nullopt},
      {"a float",
       {{"timestamp", "2026-12-16T09:30:05Z"},
        {"area", "update"},
        {"event", "started"},
        {"count", 2.0}},
       std::nullopt},
      {"bytes over 31 bits",
       {{"timestamp", "2026-12-16T09:30:05Z"},
        {"area", "update"},
        {"event", "started"},
        {"bytes", 2147483648LL}},
       std::nullopt},
      {"a time with an offset",
       {{"timestamp", "2026-12-16T09:30:05+00:00"}, {"area", "update"}, {"event", "started"}},
       std::nullopt},
      {"no time", {{"area", "update"}, {"event", "started"}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::optional<Json> sanitized = SanitizeTraceEvent(c.event);
    // The text is wrapped in an optional because a bare string and nullopt have no common type for
    // the conditional.
    EXPECT_EQ(sanitized ? std::optional(sanitized->dump()) : std::nullopt, c.sanitized) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::app
