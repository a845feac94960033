/*
 * Checks the rules that govern a store of pending diagnostic reports, as plain functions that
 * change a PendingStoreState in memory. The time is passed into the calls that depend on it, so
 * limits can be tested to the millisecond without waiting. Small helpers build a bound state and a
 * valid report, and each test alters one condition and compares the returned code, where an empty
 * string means success. The tests then look at the state itself, since a refusal must also leave
 * the right reports, consent, attempts and clock mark behind.
 */
#include "windows/runner/client/diagnostics/store_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/client/diagnostics/store_codes.h"

namespace kivovpn::client::diagnostics {
namespace {

// Times are in milliseconds. Bound uses this same value as the clock's high-water mark, so a call
// made at kNow is neither behind nor ahead of it.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kMinute = 60'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kHour = 3'600'000;

// Starting at 10 keeps the suffix at two digits for indexes 0 to 89, so the id keeps its 36
// characters: index 0 ends in 10 and index 11 in 21.
std::string Id(int index) {
  return "0123abcd-0000-4000-8000-0000000000" + std::to_string(10 + index);
}

// The defaults give a report that can be enqueued at kNow: unused, with a two-byte body and one
// hour to live. The body is "{{", which is accepted, so these rules do not require it to be JSON.
PendingReport Report(int index, bool manual, int64_t created_at = kNow, size_t body_size = 2) {
  PendingReport report;
  report.report_id = Id(index);
  report.body.assign(body_size, '{');
  report.created_at = created_at;
  report.expires_at = created_at + kHour;
  report.manual = manual;
  return report;
}

// A state needs an account before it takes reports. Tests that want an unbound one use a default
// PendingStoreState instead.
PendingStoreState Bound(bool consent = true) {
  PendingStoreState state;
  state.account_id = "acct-1";
  state.automatic_consent = consent;
  state.clock_high_water = kNow;
  return state;
}

// The store's order is kept, so comparing the result also checks which report was evicted and
// where the new one went.
std::vector<std::string> Ids(const PendingStoreState& state) {
  std::vector<std::string> ids;
  for (const PendingReport& r : state.reports) ids.push_back(r.report_id);
  return ids;
}

// Four minutes behind the mark is tolerated and six is not. An invalid clock makes the purge drop
// manual and automatic reports alike and withdraw consent.
TEST(StoreRules, ClockBehindTheHighWaterMark) {
  for (const int64_t behind : {4 * kMinute, 6 * kMinute}) {
    SCOPED_TRACE(behind);
    const bool valid = behind < 5 * kMinute;
    PendingStoreState state = Bound();
    state.reports.push_back(Report(0, true, kNow - 10 * kMinute));
    state.reports.push_back(Report(1, false, kNow - 10 * kMinute));
    // The reports were created ten minutes before kNow and live an hour, so neither has expired at
    // either time; what is lost is lost to the clock rule.
    const int64_t now = kNow - behind;
    EXPECT_EQ(IsStoreClockValid(state, now), valid);
    EXPECT_EQ(PurgeStoreState(state, now), !valid);
    EXPECT_EQ(state.reports.size(), valid ? 2u : 0u);
    EXPECT_EQ(state.automatic_consent, valid);
    EXPECT_EQ(state.clock_high_water, kNow) << "never moved back";
    PendingReport report = Report(2, true, now);
    // The purge left the mark at kNow, so the clock is still invalid and the new report is
    // refused. Its body is emptied on refusal as well as on success.
    EXPECT_EQ(EnqueueReport(state, report, now), valid ? "" : kStorageClockInvalid);
    EXPECT_TRUE(report.body.empty()) << "the caller's copy is wiped";
    // After the purge Id(0) is no longer stored, yet the answer is the clock code and not "not
    // found": the clock is checked before the report is looked up.
    EXPECT_EQ(MarkReportAttempt(state, Id(0), false, now), valid ? "" : kStorageClockInvalid);
  }
  PendingStoreState state = Bound();
  EXPECT_FALSE(IsStoreClockValid(state, 946'684'799'999));
  // There are no reports to drop here; moving the mark forward by one millisecond is already a
  // change, so the purge returns true.
  EXPECT_TRUE(PurgeStoreState(state, kNow + 1));
  EXPECT_EQ(state.clock_high_water, kNow + 1);
}

// Three limits meet here: a life of at most one day counted from creation, an expiry later than
// now, and a creation at most five minutes ahead of now. The cases sit on each limit or one
// millisecond past it.
TEST(StoreRules, EnqueueLifetimeBounds) {
  struct Case {
    const char* what;
    int64_t created_at;
    int64_t expires_at;
    std::string_view code;
  };
  const Case cases[] = {
      {"one day from now", kNow, kNow + kDay, ""},
      {"over one day of life", kNow - 1, kNow + kDay, kInvalidArgument},
      {"already expired", kNow - kHour, kNow, kDiagnosticExpired},
      {"created five minutes ahead", kNow + 5 * kMinute, kNow + 5 * kMinute + 1, ""},
      {"created one millisecond more ahead", kNow + 5 * kMinute + 1, kNow + 6 * kMinute,
       kDiagnosticExpired},
      // Made a moment before the clock stepped back four minutes: the day counts from creation.
      {"a full day from a creation ahead of now", kNow + 4 * kMinute, kNow + 4 * kMinute + kDay,
       ""},
  };
  for (const Case& c : cases) {
    PendingStoreState state = Bound();
    PendingReport report = Report(0, true, c.created_at);
    report.expires_at = c.expires_at;
    EXPECT_EQ(EnqueueReport(state, report, kNow), c.code) << c.what;
    // A refused report must not be stored, so the size is checked together with the code.
    EXPECT_EQ(state.reports.size(), c.code.empty() ? 1u : 0u) << c.what;
  }
}

// Enqueueing the same report twice succeeds and stores one, so a caller may repeat a call. The
// same id with other content is a conflict.
TEST(StoreRules, EnqueueIsIdempotentAndRefusesConflictsAndUsedReports) {
  PendingStoreState state = Bound();
  PendingReport first = Report(0, true);
  // A second object is needed because EnqueueReport empties the body of the one it is given.
  PendingReport same = Report(0, true);
  EXPECT_EQ(EnqueueReport(state, first, kNow), "");
  EXPECT_EQ(EnqueueReport(state, same, kNow), "");
  EXPECT_EQ(state.reports.size(), 1u);

  PendingReport other_body = Report(0, true);
  // The body changes from "{{" to "{}", with the same id, length and times, so the bytes
  // themselves must be compared.
  other_body.body[1] = '}';
  PendingReport other_expiry = Report(0, true);
  other_expiry.expires_at += 1;
  PendingReport used = Report(1, true);
  // A report has to arrive unused; an attempt count above zero is an invalid argument, even under
  // a new id.
  used.attempts = 1;
  EXPECT_EQ(EnqueueReport(state, other_body, kNow), kDiagnosticConflict);
  EXPECT_EQ(EnqueueReport(state, other_expiry, kNow), kDiagnosticConflict);
  EXPECT_EQ(EnqueueReport(state, used, kNow), kInvalidArgument);
  PendingReport automatic = Report(2, false);
  PendingStoreState without_consent = Bound(false);
  EXPECT_EQ(EnqueueReport(without_consent, automatic, kNow), kDiagnosticConsentRequired);
  // With no account bound, even a manual report is refused.
  PendingStoreState unbound;
  PendingReport report = Report(3, true);
  EXPECT_EQ(EnqueueReport(unbound, report, kNow), kInvalidArgument);
}

// Ten reports fill the store. A manual one may then push out an automatic one, while an automatic
// one is refused.
TEST(StoreRules, ManualReportsEvictTheOldestAutomaticOnes) {
  PendingStoreState state = Bound();
  const int64_t created[] = {5, 3, 3, 7, 9, 8, 6, 4, 4, 10};
  for (int i = 0; i < 10; ++i) {
    // Each report lives one hour from its creation, so it expires at kNow plus its offset. The
    // offsets must stay above zero, or the report would already be expired when enqueued.
    PendingReport report = Report(i, false, kNow - 60 * kMinute + created[i]);
    ASSERT_EQ(EnqueueReport(state, report, kNow), "");
  }
  PendingReport automatic = Report(10, false);
  EXPECT_EQ(EnqueueReport(state, automatic, kNow), kDiagnosticQueueFull);
  PendingReport manual = Report(11, true);
  EXPECT_EQ(EnqueueReport(state, manual, kNow), "");
  std::vector<std::string> expected;
  // Reports 1 and 2 share the smallest offset, 3, and the one stored earlier goes. Report 10 is
  // absent because it was refused, and the manual report 11 is appended at the end.
  for (int i : {0, 2, 3, 4, 5, 6, 7, 8, 9, 11}) expected.push_back(Id(i));
  EXPECT_EQ(Ids(state), expected) << "the first of the two oldest went";

  // Manual reports do not evict each other: with ten of them held, the eleventh is refused and the
  // ten stay.
  PendingStoreState manual_only = Bound();
  for (int i = 0; i < 10; ++i) {
    PendingReport report = Report(i, true);
    ASSERT_EQ(EnqueueReport(manual_only, report, kNow), "");
  }
  PendingReport eleventh = Report(10, true);
  EXPECT_EQ(EnqueueReport(manual_only, eleventh, kNow), kDiagnosticQueueFull);
  EXPECT_EQ(manual_only.reports.size(), 10u);

  // By size: nine automatic bodies of 2 MiB leave no room for the encoding of a tenth body.
  PendingStoreState large = Bound();
  for (int i = 0; i < 9; ++i) {
    // The creation times rise by a millisecond, which makes Id(0) the oldest. Nine reports are
    // below the limit of ten, so the eviction that follows comes from size alone.
    PendingReport report = Report(i, false, kNow - 10 + i, kMaxReportBodyBytes);
    ASSERT_EQ(EnqueueReport(large, report, kNow), "");
  }
  PendingReport big = Report(9, true, kNow, kMaxReportBodyBytes);
  EXPECT_EQ(EnqueueReport(large, big, kNow), "");
  // One eviction makes enough room: nine less Id(0) plus the new one is nine again.
  EXPECT_EQ(large.reports.size(), 9u);
  EXPECT_EQ(large.reports.front().report_id, Id(1));
  EXPECT_EQ(large.reports.back().report_id, Id(9));
}

// Only the automatic attempt on an automatic report needs consent, and it is also refused after
// five automatic attempts. A manual attempt on that report passes either way.
TEST(StoreRules, ConsentMatrixOfAttempts) {
  struct Case {
    bool consent;
    bool manual_report;
    bool automatic_attempt;
    uint32_t automatic_attempts;
    std::string_view code;
  };
  const Case cases[] = {
      {false, false, false, 0, ""},  // a manual attempt on an automatic report
      {false, true, true, 0, ""},    // an automatic attempt on a manual report
      {false, false, true, 0, kDiagnosticConsentRequired},
      {true, false, true, 0, ""},
      {true, false, true, 5, kDiagnosticConsentRequired},
      {true, false, false, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    PendingStoreState state = Bound(c.consent);
    state.reports.push_back(Report(0, c.manual_report));
    // The total is set along with the automatic count, so the automatic attempts do not exceed the
    // total.
    state.reports[0].attempts = c.automatic_attempts;
    state.reports[0].automatic_attempts = c.automatic_attempts;
    EXPECT_EQ(MarkReportAttempt(state, Id(0), c.automatic_attempt, kNow), c.code);
    // Just an accepted attempt enters the hourly record; a refusal costs nothing.
    EXPECT_EQ(state.rate_attempts.size(), c.code.empty() ? 1u : 0u);
  }

  PendingStoreState state = Bound();
  state.reports.push_back(Report(0, true));
  state.reports.push_back(Report(1, false));
  SetConsent(state, true);
  EXPECT_EQ(state.reports.size(), 2u);
  // Withdrawing consent removes the automatic report and keeps the manual one, while granting it
  // again above changed nothing.
  SetConsent(state, false);
  EXPECT_EQ(Ids(state), std::vector<std::string>{Id(0)});
}

// Within an hour the store allows 20 attempts, of which at most 10 may be automatic. An attempt
// made exactly an hour ago no longer counts.
TEST(StoreRules, AttemptsPerHourAndReadiness) {
  struct Case {
    const char* what;
    int manual_held;
    int automatic_held;
    int64_t oldest_age;  // how long ago the first held attempt was made
    bool automatic;
    std::string_view code;
  };
  const Case cases[] = {
      {"19 held", 19, 0, kHour - 1, false, ""},
      {"20 held", 20, 0, kHour - 1, false, kDiagnosticRateLimited},
      {"20 held, the first exactly an hour ago", 20, 0, kHour, false, ""},
      {"10 automatic held, an automatic attempt", 0, 10, kHour - 1, true, kDiagnosticRateLimited},
      {"10 automatic held, a manual attempt", 0, 10, kHour - 1, false, ""},
      {"10 automatic held, the first exactly an hour ago", 0, 10, kHour, true, ""},
  };
  for (const Case& c : cases) {
    PendingStoreState state = Bound();
    // A manual report needs no consent for either kind of attempt, so the code seen comes from the
    // hourly limits.
    state.reports.push_back(Report(0, true));
    for (int i = 0; i < c.manual_held + c.automatic_held; ++i) {
      // The first entry gets the age under test and the others are a minute old. With 20 held and
      // the first exactly an hour old, 19 count and the attempt passes; one millisecond younger,
      // 20 count and it is refused.
      state.rate_attempts.push_back(
          {.at = i == 0 ? kNow - c.oldest_age : kNow - kMinute, .automatic = i >= c.manual_held});
    }
    EXPECT_EQ(MarkReportAttempt(state, Id(0), c.automatic, kNow), c.code) << c.what;
  }

  PendingStoreState state = Bound();
  state.reports.push_back(Report(0, true));
  // The wait ends at the stored moment itself: kNow is refused and kNow + 1 passes. The accepted
  // attempt also resets the field to 0.
  state.retry_after_until = kNow + 1;
  EXPECT_EQ(MarkReportAttempt(state, Id(0), false, kNow), kDiagnosticRateLimited);
  EXPECT_EQ(MarkReportAttempt(state, Id(0), false, kNow + 1), "");
  EXPECT_EQ(state.retry_after_until, 0);
  // One entry shows that the refused call at kNow left no trace in the hourly record.
  EXPECT_EQ(state.rate_attempts, (std::vector<RateAttempt>{{kNow + 1, false}}));
  EXPECT_EQ(MarkReportAttempt(state, Id(5), false, kNow + 1), kDiagnosticNotFound);
  // A report with 100 attempts takes no more, though the hourly record holds just one.
  state.reports[0].attempts = 100;
  EXPECT_EQ(MarkReportAttempt(state, Id(0), false, kNow + 1), kDiagnosticRateLimited);
  // The unary plus turns each lambda into a function pointer; without it the three would have
  // different types and could not share one list. Each change alone must make the report not
  // ready.
  for (const auto& spoil : {+[](PendingReport& r) { r.paused_for_auth = true; },
                            +[](PendingReport& r) { r.terminal_code = "gone"; },
                            +[](PendingReport& r) { r.next_attempt_at = kNow + 2; }}) {
    PendingStoreState waiting = Bound();
    waiting.reports.push_back(Report(0, true));
    spoil(waiting.reports[0]);
    EXPECT_EQ(MarkReportAttempt(waiting, Id(0), false, kNow + 1), kDiagnosticNotReady);
  }
}

// An update replaces the report's own fields, but the store-wide wait can only grow: after kNow +
// 10, an update with kNow + 3 leaves it at kNow + 10.
TEST(StoreRules, UpdatesKeepTheLaterRetryAfter) {
  PendingStoreState state = Bound();
  state.reports.push_back(Report(0, true));
  EXPECT_EQ(ApplyReportUpdate(state, Id(0), kNow + 5, true, "server_refused", kNow + 10), "");
  EXPECT_EQ(state.retry_after_until, kNow + 10);
  EXPECT_EQ(ApplyReportUpdate(state, Id(0), 0, false, "", kNow + 3), "");
  EXPECT_EQ(state.retry_after_until, kNow + 10);
  EXPECT_EQ(state.reports[0].next_attempt_at, 0);
  EXPECT_FALSE(state.reports[0].paused_for_auth);
  EXPECT_EQ(state.reports[0].terminal_code, "");
  // Zero clears the next attempt time, while 1 is refused as no plausible time. A terminal code
  // with capitals and a hyphen is refused too.
  EXPECT_EQ(ApplyReportUpdate(state, Id(0), 1, false, "", 0), kInvalidArgument);
  EXPECT_EQ(ApplyReportUpdate(state, Id(0), 0, false, "Bad-Code", 0), kInvalidArgument);
  EXPECT_EQ(ApplyReportUpdate(state, Id(4), 0, false, "", 0), kDiagnosticNotFound);
}

// The steps share one state and depend on their order: bind, clear, build the reply, purge the
// previous session, then bind another account.
TEST(StoreRules, SessionsBindingAndTheReply) {
  PendingStoreState state;
  EXPECT_EQ(BindStoreAccount(state, "acct-1", kNow), "");
  EXPECT_EQ(state.account_id, "acct-1");
  EXPECT_EQ(BindStoreAccount(state, "acct-2", kNow), kOperationCancelled);

  state.automatic_consent = true;
  state.reports.push_back(Report(0, true));
  state.rate_attempts.push_back({kNow - 1, false});
  // A clear that names another account changes nothing and returns false. With the right account
  // the reports go and the consent stays.
  EXPECT_FALSE(ClearReports(state, "acct-2", true));
  EXPECT_EQ(state.reports.size(), 1u);
  EXPECT_TRUE(ClearReports(state, "acct-1", false));
  EXPECT_TRUE(state.reports.empty());
  EXPECT_TRUE(state.automatic_consent);

  state.reports.push_back(Report(0, true));
  const codec::TypedValue reply = BuildStoreStateReply(state);
  // Both map references point into reply, which must outlive them.
  const codec::TypedValueMap& map = *reply.AsMap();
  EXPECT_EQ(map.size(), 5u) << "never the account id or the high-water mark";
  // An unset wait is 0 in the state but a null value in the reply; an empty terminal code is
  // treated the same way below.
  EXPECT_EQ(map.at("retry_after_until"), codec::TypedValue());
  EXPECT_EQ(map.at("notice_version"), codec::TypedValue(int32_t{1}));
  const codec::TypedValueMap& report = *map.at("reports").AsList()->at(0).AsMap();
  EXPECT_EQ(report.at("body"), codec::TypedValue(std::vector<uint8_t>{'{', '{'}));
  EXPECT_EQ(report.at("terminal_code"), codec::TypedValue());
  EXPECT_EQ(report.at("attempts"), codec::TypedValue(int32_t{0}));

  // Binding the account that is already bound changes nothing, so nothing needs to be written.
  EXPECT_EQ(BindSession(state, "acct-1", kNow, false).write, false);
  EXPECT_TRUE(PurgePreviousSession(state));
  EXPECT_TRUE(state.reports.empty());
  EXPECT_FALSE(state.automatic_consent);
  // BindStoreAccount refused this account above; BindSession accepts it after the purge, drops the
  // old account's hourly record and moves the clock mark to kNow + 7.
  const RuleResult other = BindSession(state, "acct-2", kNow + 7, false);
  EXPECT_TRUE(other.write);
  EXPECT_EQ(state.account_id, "acct-2");
  EXPECT_TRUE(state.rate_attempts.empty());
  EXPECT_EQ(state.clock_high_water, kNow + 7);
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
