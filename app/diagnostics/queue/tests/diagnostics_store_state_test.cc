// The readState reply read into the queue's mirror: every key checked in its order, each fault
// failing with its own fixed message, and parsed bodies reused when the bytes did not change.
#include "app/diagnostics/queue/diagnostics_store_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/diagnostics/queue/testing/queued_report_bodies.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using testing::Bytes;
using testing::ReportId;
using testing::SimpleReportBody;

// 2026-01-01T00:00:00.001Z and a fraction below the millisecond, which the channel's time drops.
constexpr char kCreatedText[] = "2026-01-01T00:00:00.001500Z";
// The body's 1500 µs round down to 1 ms here, so the record's created_at agrees with the body only
// when both are compared at the channel's precision.
constexpr int64_t kCreatedMs = 1'767'225'600'001;
constexpr int64_t kDayMs = 86'400'000;

// Builds one record that passes the checks, so a test can break a single key and know what caused
// the failure. The flag goes into both the body and the record because the two must agree, and the
// automatic count of 2 stays within the total of 3. The counts are 32-bit and the times 64-bit, so
// the reader has to take both widths.
TypedValueMap Entry(const std::string& id, bool manual = true) {
  return TypedValueMap{{"report_id", id},
                       {"body", Bytes(SimpleReportBody(id, kCreatedText, manual))},
                       {"created_at", kCreatedMs},
                       {"expires_at", kCreatedMs + kDayMs},
                       {"manual", manual},
                       {"attempts", int32_t{3}},
                       {"automatic_attempts", int32_t{2}},
                       {"next_attempt_at", kCreatedMs + 30'000},
                       {"paused_for_auth", false},
                       {"terminal_code", TypedValue()}};
}

// Wraps the given reports with valid queue-wide fields. One rate attempt and a retry time are
// present even when the list is empty, so a test of an empty queue has to overwrite them.
TypedValueMap Reply(TypedValueList reports) {
  return TypedValueMap{
      {"reports", std::move(reports)},
      {"rate_attempts", TypedValueList{TypedValueMap{{"at", kCreatedMs + 5}, {"automatic", true}}}},
      {"automatic_consent", true},
      {"notice_version", int32_t{1}},
      {"retry_after_until", kCreatedMs + 120'000}};
}

// Turns the outcome into a string the table can compare. An accepted reply gives "ok", which
// matches no expected message, and an exception of another type is not caught, so it fails the
// test instead of passing for a refusal.
std::string ErrorOf(const TypedValue& reply) {
  try {
    DiagnosticsStoreState::FromMap(reply);
    return "ok";
  } catch (const FormatError& error) {
    return error.message();
  }
}

TEST(DiagnosticsStoreStateTest, ReadsEveryFieldOfAGoodReply) {
  TypedValueMap paused = Entry(ReportId(2), false);
  paused.insert_or_assign(TypedValue("paused_for_auth"), TypedValue(true));
  paused.insert_or_assign(TypedValue("terminal_code"), TypedValue("diagnostic_cancelled"));
  // Here the key is missing altogether, while report 1 carries its terminal_code as null; both
  // forms must read as no value.
  paused.erase(TypedValue("next_attempt_at"));
  const DiagnosticsStoreState state =
      DiagnosticsStoreState::FromMap(TypedValue(Reply({Entry(ReportId(1)), paused})));

  EXPECT_TRUE(state.automatic_consent());
  ASSERT_EQ(state.reports().size(), 2u);
  const QueuedDiagnosticReport& first = state.reports()[0];
  EXPECT_EQ(first.report_id(), ReportId(1));
  EXPECT_TRUE(first.manual());
  EXPECT_EQ(ToChannelMilliseconds(first.created_at()), kCreatedMs);
  EXPECT_EQ(ToChannelMilliseconds(first.expires_at), kCreatedMs + kDayMs);
  EXPECT_EQ(first.attempts, 3);
  EXPECT_EQ(first.automatic_attempt_count, 2);
  ASSERT_TRUE(first.next_attempt_at);
  EXPECT_EQ(ToChannelMilliseconds(*first.next_attempt_at), kCreatedMs + 30'000);
  EXPECT_FALSE(first.paused_for_auth);
  EXPECT_FALSE(first.terminal_code);
  // The body is built again from the same arguments and compared byte for byte, so a body altered
  // on the way in would show.
  const std::string body = SimpleReportBody(ReportId(1), kCreatedText, true);
  EXPECT_EQ(std::string(first.body.body().begin(), first.body.body().end()), body);

  const QueuedDiagnosticReport& second = state.reports()[1];
  EXPECT_FALSE(second.manual());
  EXPECT_TRUE(second.paused_for_auth);
  EXPECT_EQ(second.terminal_code, "diagnostic_cancelled");
  EXPECT_FALSE(second.next_attempt_at);

  ASSERT_EQ(state.rate_attempts().size(), 1u);
  EXPECT_EQ(ToChannelMilliseconds(state.rate_attempts()[0].at), kCreatedMs + 5);
  EXPECT_TRUE(state.rate_attempts()[0].automatic);
  ASSERT_TRUE(state.retry_after_until());
  EXPECT_EQ(ToChannelMilliseconds(*state.retry_after_until()), kCreatedMs + 120'000);

  // The empty queue, as a fresh store answers it.
  TypedValueMap fresh = Reply({});
  // Reply puts in a rate attempt and a retry time, so both are cleared here; the null retry time
  // must read as absent and not as a fault.
  fresh.insert_or_assign(TypedValue("rate_attempts"), TypedValue(TypedValueList{}));
  fresh.insert_or_assign(TypedValue("retry_after_until"), TypedValue());
  const DiagnosticsStoreState empty = DiagnosticsStoreState::FromMap(TypedValue(fresh));
  EXPECT_TRUE(empty.reports().empty());
  EXPECT_TRUE(empty.rate_attempts().empty());
  EXPECT_FALSE(empty.retry_after_until());
}

TEST(DiagnosticsStoreStateTest, EachFaultFailsWithItsOwnMessage) {
  constexpr char kState[] = "Invalid diagnostic queue state.";
  constexpr char kSize[] = "Invalid diagnostic queue size.";
  constexpr char kAttempt[] = "Invalid diagnostic attempt.";
  constexpr char kBody[] = "Invalid diagnostic queue body.";
  constexpr char kMetadata[] = "Invalid diagnostic queue metadata.";
  constexpr char kLimits[] = "Invalid diagnostic queue limits.";
  using Edit = std::function<void(TypedValueMap & reply, TypedValueMap & report)>;
  // The edits run later, from the table loop, so key and value are captured by copy. This one
  // touches the loose report, which the loop puts into the reply afterwards.
  const auto set = [](std::string key, TypedValue value) {
    return [key, value](TypedValueMap&, TypedValueMap& report) {
      report.insert_or_assign(TypedValue(key), value);
    };
  };
  const auto set_reply = [](std::string key, TypedValue value) {
    return [key, value](TypedValueMap& reply, TypedValueMap&) {
      reply.insert_or_assign(TypedValue(key), value);
    };
  };
  const auto drop = [](std::string key) {
    return [key](TypedValueMap&, TypedValueMap& report) { report.erase(TypedValue(key)); };
  };
  // Times are held in microseconds, so this many milliseconds times 1000 does not fit in 64 bits
  // and has to be refused, not wrapped.
  const TypedValue max_ms(std::numeric_limits<int64_t>::max());
  const struct {
    std::string name;
    Edit edit;
    std::string error;
  } kCases[] = {
      {"consent not a bool", set_reply("automatic_consent", TypedValue(1)), kState},
      {"notice version 2", set_reply("notice_version", TypedValue(2)), kState},
      {"no notice version",
       [](TypedValueMap& r, TypedValueMap&) { r.erase(TypedValue("notice_version")); }, kState},
      {"reports not a list", set_reply("reports", TypedValue(TypedValueMap{})), kState},
      {"attempts not a list", set_reply("rate_attempts", TypedValue()), kState},
      {"retry-after as text", set_reply("retry_after_until", TypedValue("1")), kState},
      {"retry-after beyond any time", set_reply("retry_after_until", max_ms), kState},
      {"body as text", set("body", TypedValue("{}")), kBody},
      {"no body", drop("body"), kBody},
      {"body not a report", set("body", TypedValue(Bytes(R"({"report_id":1})"))),
       "Invalid structured diagnostic."},
      {"another id", set("report_id", TypedValue(ReportId(9))), kMetadata},
      {"automatic flag", set("manual", TypedValue(false)), kMetadata},
      {"creation a millisecond off", set("created_at", TypedValue(kCreatedMs + 1)), kMetadata},
      {"expiry as text", set("expires_at", TypedValue("x")), kMetadata},
      {"no pause flag", drop("paused_for_auth"), kMetadata},
      {"no attempts", drop("attempts"), kMetadata},
      {"negative attempts", set("attempts", TypedValue(-1)), kLimits},
      {"six automatic attempts",
       [](TypedValueMap&, TypedValueMap& report) {
         // Both counts go to 6. Raising only the automatic one would put it above the total of 3,
         // which is the fault of the next case.
         report.insert_or_assign(TypedValue("attempts"), TypedValue(6));
         report.insert_or_assign(TypedValue("automatic_attempts"), TypedValue(6));
       },
       kLimits},
      {"more automatic than total", set("automatic_attempts", TypedValue(4)), kLimits},
      {"expiry at creation", set("expires_at", TypedValue(kCreatedMs)), kLimits},
      {"expiry past a day", set("expires_at", TypedValue(kCreatedMs + kDayMs + 1)), kLimits},
      {"next attempt as text", set("next_attempt_at", TypedValue("soon")), kLimits},
      {"next attempt beyond any time", set("next_attempt_at", max_ms), kLimits},
      {"terminal code as number", set("terminal_code", TypedValue(404)), kLimits},
      {"eleven reports",
       [](TypedValueMap& reply, TypedValueMap&) {
         TypedValueList reports;
         // Eleven different ids, so the refusal comes from the count; a repeated id would give the
         // same message.
         for (int i = 0; i < 11; ++i) reports.emplace_back(Entry(ReportId(i)));
         reply.insert_or_assign(TypedValue("reports"), TypedValue(std::move(reports)));
       },
       kSize},
      {"one id twice",
       [](TypedValueMap& reply, TypedValueMap& report) {
         // Two reports are an accepted number, so only the repeated id can be at fault.
         reply.insert_or_assign(TypedValue("reports"), TypedValue(TypedValueList{report, report}));
       },
       kSize},
      {"attempt without its flag",
       set_reply("rate_attempts", TypedValue(TypedValueList{TypedValueMap{{"at", kCreatedMs}}})),
       kAttempt},
      {"attempt time as text",
       set_reply("rate_attempts",
                 TypedValue(TypedValueList{TypedValueMap{{"at", "now"}, {"automatic", false}}})),
       kAttempt},
      {"attempt beyond any time",
       set_reply("rate_attempts",
                 TypedValue(TypedValueList{TypedValueMap{{"at", max_ms}, {"automatic", false}}})),
       kAttempt},
      {"attempt not a map", set_reply("rate_attempts", TypedValue(TypedValueList{TypedValue(1)})),
       kAttempt},
  };
  for (const auto& c : kCases) {
    TypedValueMap report = Entry(ReportId(1));
    TypedValueMap reply = Reply({});
    c.edit(reply, report);
    const TypedValue* reports = codec::Find(reply, "reports");
    // The report goes in after the edit, because the list holds a copy and a change to the loose
    // map would no longer reach it. An edit that set reports itself, to a map or to a filled list,
    // is left as it is.
    if (reports != nullptr && reports->IsList() && reports->AsList()->empty()) {
      reply.insert_or_assign(TypedValue("reports"), TypedValue(TypedValueList{report}));
    }
    EXPECT_EQ(ErrorOf(TypedValue(reply)), c.error) << c.name;
  }
  // A reply that is no map at all, null or a list, gets the general state message.
  EXPECT_EQ(ErrorOf(TypedValue()), kState);
  EXPECT_EQ(ErrorOf(TypedValue(TypedValueList{})), kState);
}

TEST(DiagnosticsStoreStateTest, AReadAgainReusesTheBodiesWhoseBytesAreUnchanged) {
  const DiagnosticsStoreState first = DiagnosticsStoreState::FromMap(
      TypedValue(Reply({Entry(ReportId(1)), Entry(ReportId(2), false)})));
  // Report 2 is now stored with other bytes under its id (a manual one), report 1 as it was.
  TypedValueMap changed = Entry(ReportId(2), true);
  const DiagnosticsStoreState again =
      DiagnosticsStoreState::FromMap(TypedValue(Reply({Entry(ReportId(1)), changed})), &first);
  ASSERT_EQ(again.reports().size(), 2u);
  // Both states are still alive, so equal addresses mean that the second read shares the buffer of
  // the first, and cannot come from freed memory being handed out again.
  EXPECT_EQ(again.reports()[0].body.body().data(), first.reports()[0].body.body().data());
  EXPECT_NE(again.reports()[1].body.body().data(), first.reports()[1].body.body().data());
  EXPECT_TRUE(again.reports()[1].manual());
  // A reused body is still held to its record: the metadata is checked against it anew.
  TypedValueMap wrong = Entry(ReportId(1));
  // The bytes are those already parsed for report 1 and still say manual, while the record now
  // says automatic. Reuse must not skip that comparison.
  wrong.insert_or_assign(TypedValue("manual"), TypedValue(false));
  EXPECT_THROW(DiagnosticsStoreState::FromMap(TypedValue(Reply({wrong})), &first), FormatError);
}

// Rounding goes towards minus infinity and not towards zero: -1 µs becomes -1 ms where plain
// integer division would give 0, and -1'001 µs becomes -2 ms. Whole milliseconds such as -1'000 µs
// stay exact.
TEST(DiagnosticsStoreStateTest, ChannelTimesAreWholeMillisecondsRoundedDown) {
  const struct {
    int64_t microseconds;
    int64_t milliseconds;
  } kCases[] = {{1'999, 1}, {2'000, 2}, {-1, -1}, {-1'000, -1}, {-1'001, -2}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ToChannelMilliseconds(UtcInstant(std::chrono::microseconds(c.microseconds))),
              c.milliseconds)
        << c.microseconds;
  }
  // Both ends of the 64-bit range overflow once multiplied by 1000, so the conversion answers with
  // no value; 7 ms fits and becomes 7'000 µs.
  EXPECT_FALSE(FromChannelMilliseconds(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(FromChannelMilliseconds(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(FromChannelMilliseconds(7)->time_since_epoch().count(), 7'000);
}

}  // namespace
}  // namespace kivovpn::app
