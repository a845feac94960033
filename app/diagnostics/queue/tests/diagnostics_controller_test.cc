// The report queue and its delivery as they run in the product: the desktop client's real store
// channel (worker and "pending.bin" in a temporary home), the real local account service over
// HTTPS, and one virtual clock for the module and the store.
#include "app/diagnostics/queue/diagnostics_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/queue/testing/queue_test_rig.h"
#include "app/diagnostics/queue/testing/queued_report_bodies.h"
#include "app/model/report/diagnostic_event.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app {
namespace {

using account_service::LoggedRequest;
using account_service::RouteFault;
using client::diagnostics::PendingReport;
using client::diagnostics::PendingStoreState;
using client::diagnostics::RateAttempt;
using testing::QueueTestRig;
using testing::ReportId;
using testing::RunTask;
using testing::SimpleReport;
using testing::TurnLoopUntil;
using namespace std::chrono;

constexpr char kDiagnosticsPath[] = "/v1/diagnostics";

// The ids of the reports the service was sent, in order.
std::vector<std::string> SentIds(account_service::AccountService& service) {
  // One entry per request, so a report sent twice is listed twice and the size counts sends, not
  // reports.
  std::vector<std::string> ids;
  for (const LoggedRequest& request : service.Log().Entries()) {
    if (request.target != kDiagnosticsPath) continue;
    const Json body = Json::parse(request.body);
    ids.push_back(body.at("report_id").get<std::string>());
  }
  return ids;
}

template <typename Bytes>
std::string Text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class DiagnosticsControllerTest : public ::testing::Test {
 protected:
  // Looked up through the rig at each call, because some tests replace the rig halfway.
  DiagnosticsController& controller() { return rig_->controller(); }

  // Signs in and binds the account's session.
  void BindAda() {
    // Each call signs in afresh, so a second BindAda brings a new token even when the earlier ones
    // were revoked. Bind also runs a pass, which may already send reports that were seeded before
    // it.
    token_ = rig_->SignIn();
    rig_->Bind(QueueTestRig::kEmail, token_);
  }

  // Takes the generation at the moment of the call, so the report is queued for the session bound
  // right now.
  bool Enqueue(const FrozenDiagnosticReport& report) {
    return RunTask(controller().Enqueue(report, controller().generation()));
  }
  // A manual report made `seconds` after the clock's start, queued.
  FrozenDiagnosticReport Queue(int index, bool manual = true, int64_t seconds = 0) {
    // The seconds only date the report; the virtual clock stays where it is.
    const FrozenDiagnosticReport report =
        SimpleReport(ReportId(index), QueueTestRig::CreatedText(seconds), manual);
    EXPECT_TRUE(Enqueue(report)) << index;
    return report;
  }
  void TurnConsentOn() {
    // Consent is written through a second store object on the same channel, so the controller
    // learns of it only by the Reload that follows.
    DiagnosticsStore store(rig_->channels());
    RunTask(store.SetConsent(true, controller().generation()));
    RunTask(controller().Reload(controller().generation()));
  }

  // A report in the store file with this history, and attempts of the hour before now.
  void Seed(int index, uint32_t attempts, uint32_t automatic_attempts,
            std::vector<RateAttempt> rate_attempts = {}) {
    const std::string body =
        testing::SimpleReportBody(ReportId(index), QueueTestRig::CreatedText(0),
                                  /*manual=*/true);
    // The body is dated at second 0 while these times come from the clock, so the two agree only
    // while the clock still stands at its start. Seed before any Advance, and before BindAda if
    // the binding is to find the report.
    const int64_t created = rig_->NowMs();
    rig_->EditStore([&](PendingStoreState& state) {
      PendingReport report;
      report.report_id = ReportId(index);
      report.body = platform::SecretBytes(body.begin(), body.end());
      report.created_at = created;
      // 24 hours, the same span as kDiagnosticLifetimeMs.
      report.expires_at = created + 86'400'000;
      report.manual = true;
      report.attempts = attempts;
      report.automatic_attempts = automatic_attempts;
      // Must be the account BindAda binds; a session of another account finds an empty queue.
      state.account_id = QueueTestRig::kEmail;
      state.clock_high_water = created;
      state.reports.push_back(std::move(report));
      // Replaces the whole list of attempts, whereas the report above is added to those already
      // there.
      state.rate_attempts = rate_attempts;
    });
  }

  // GoogleTest makes a new fixture for each test, so every test starts with its own store, service
  // and clock.
  std::unique_ptr<QueueTestRig> rig_ = std::make_unique<QueueTestRig>();
  platform::SecretBytes token_;
};

TEST_F(DiagnosticsControllerTest, AManualReportReachesTheServiceByteForByte) {
  // Made before the sign-in, so the token check at the end also covers what was traced while
  // binding.
  testing::RecordedTrace trace;
  BindAda();
  // The user's full report as the model builds it: fragments, a timeline and every escape.
  DiagnosticReportFields fields{
      .app_version = "1.0.17",
      .created_at = UtcInstant(microseconds(rig_->clock().UtcMicroseconds() + 250)),
      .fragments = Json{{"environment", {{"architecture", "x64"}, {"windows_build", 22631}}},
                        {"checks", Json::array({{{"id", "dns"}, {"result", "failed"}}})}},
      .kind = DiagnosticReportKind::kFull,
      .consent = DiagnosticConsent::kManual,
      .state = "error",
      .protocol = "wireguard",
      .error = std::nullopt,
      .events = {DiagnosticEvent("tls_handshake_failed", "error", "handshake", 503).ToJson(12)}};
  const FrozenDiagnosticReport report = FrozenDiagnosticReport::Create(fields);
  EXPECT_TRUE(Enqueue(report));
  ASSERT_EQ(rig_->ReadStore().reports.size(), 1u);
  // The file must hold the frozen bytes themselves. Together with the same comparison on the
  // service's side below, this shows that no step parses the report and encodes it anew.
  EXPECT_EQ(Text(rig_->ReadStore().reports[0].body), Text(report.body()));
  EXPECT_EQ(controller().PendingReports().size(), 1u);

  rig_->Deliver();
  const std::vector<account_service::Receipt> kept = rig_->service().State().Receipts();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].body, Text(report.body()));
  ASSERT_EQ(controller().receipts().size(), 1u);
  // A receipt carries two ids: client_report_id is the one the report was made with, report_id the
  // one the service gave it.
  EXPECT_EQ(controller().receipts()[0].client_report_id, report.report_id());
  EXPECT_EQ(controller().receipts()[0].report_id, kept[0].report_id);
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
  EXPECT_TRUE(controller().PendingReports().empty());
  EXPECT_FALSE(controller().last_failure());
  EXPECT_FALSE(controller().sending_report_id());
  // Its one attempt was counted as the pass's own, and nothing waits for a timer.
  ASSERT_EQ(rig_->ReadStore().rate_attempts.size(), 1u);
  // The flag tells who started the send, not what kind of report it was: this report is manual,
  // but a pass sent it.
  EXPECT_TRUE(rig_->ReadStore().rate_attempts[0].automatic);

  // The bearer token went to the service and nowhere else.
  const std::string token(token_.begin(), token_.end());
  for (const std::string& line : DiagnosticLog::RecentLines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  for (const std::string& event : trace.events()) EXPECT_EQ(event.find(token), std::string::npos);
  for (const LoggedRequest& request : rig_->service().Log().Entries()) {
    EXPECT_EQ(request.RedactedLine().find(token), std::string::npos);
  }
}

TEST_F(DiagnosticsControllerTest, TenReportsQueuedInOneTurnAllLand) {
  BindAda();
  std::vector<std::shared_ptr<std::optional<bool>>> results;
  for (int i = 0; i < 10; ++i) {
    // Empty until the enqueue has ended, so a pending call can be told from one that returned
    // false. It is shared because the coroutine writes to it after this loop step is over.
    auto result = std::make_shared<std::optional<bool>>();
    results.push_back(result);
    const FrozenDiagnosticReport report =
        SimpleReport(ReportId(i), QueueTestRig::CreatedText(i), true);
    // The lambda captures nothing and takes its task and result as parameters. Those are kept in
    // the coroutine's own frame, which outlives the temporary lambda; captures would not.
    [](QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> into) -> QCoro::Task<> {
      *into = co_await std::move(task);
    }(controller().Enqueue(report, controller().generation()), result);
  }
  // An assertion that stops the test, since the loop below reads each result and an empty one has
  // no value to read.
  ASSERT_TRUE(TurnLoopUntil([&] {
    return std::all_of(results.begin(), results.end(),
                       [](const auto& r) { return r->has_value(); });
  }));
  for (const auto& result : results) EXPECT_EQ(**result, true);
  EXPECT_FALSE(controller().last_failure());
  // Ten is kMaxQueuedDiagnosticReports, so the queue is filled to its limit without one refusal.
  EXPECT_EQ(rig_->ReadStore().reports.size(), 10u);
  EXPECT_EQ(controller().store_state().reports().size(), 10u);
}

TEST_F(DiagnosticsControllerTest, WhatMayNotBeQueuedIsRefusedWithItsCode) {
  const FrozenDiagnosticReport report =
      SimpleReport(ReportId(1), QueueTestRig::CreatedText(0), true);
  // No session.
  EXPECT_FALSE(Enqueue(report));
  EXPECT_EQ(controller().last_failure()->code(), "diagnostic_session_required");
  BindAda();
  // An automatic report without consent.
  EXPECT_FALSE(Enqueue(SimpleReport(ReportId(2), QueueTestRig::CreatedText(0), false)));
  // The same code as for a missing session, so the code alone does not tell these two refusals
  // apart.
  EXPECT_EQ(controller().last_failure()->code(), "diagnostic_session_required");
  // A report prepared for another account.
  controller().RememberReportAccount(report, QueueTestRig::kOtherEmail);
  // Manual, unexpired and with a session bound, so the remembered account is the one thing that
  // can refuse it.
  EXPECT_FALSE(Enqueue(report));
  EXPECT_EQ(controller().last_failure()->code(), "diagnostic_account_changed");
  // A report made a day ago.
  rig_->Advance(hours(24));
  EXPECT_FALSE(Enqueue(SimpleReport(ReportId(3), QueueTestRig::CreatedText(0), true)));
  EXPECT_EQ(controller().last_failure()->code(), "diagnostics_expired");
  // Every refusal above came without leaving a report in the file.
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
}

TEST_F(DiagnosticsControllerTest, ManualReportsGoFirstThenEachKindOldestFirst) {
  BindAda();
  // Without consent reports 1 and 2 would be refused at the queue and the order could not be seen.
  TurnConsentOn();
  ASSERT_TRUE(controller().automatic_reports_enabled());
  Queue(1, /*manual=*/false, 10);
  Queue(2, /*manual=*/false, 5);
  Queue(3, /*manual=*/true, 20);
  Queue(4, /*manual=*/true, 15);
  rig_->Deliver();
  // Queued as 1, 2, 3, 4. The manual ones go first by age, 4 (15 s) before 3 (20 s), then the
  // automatic ones, 2 (5 s) before 1 (10 s).
  EXPECT_EQ(SentIds(rig_->service()),
            (std::vector<std::string>{ReportId(4), ReportId(3), ReportId(2), ReportId(1)}));
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
}

TEST_F(DiagnosticsControllerTest, TwentyAttemptsInTheHourHoldEverySendUserRetriesToo) {
  // 20 attempts, the oldest 50 minutes ago: the next send may go 10 minutes from now.
  const int64_t now = rig_->NowMs();
  std::vector<RateAttempt> attempts;
  // The attempts lie one second apart, so after 600 s only the oldest has left the hour: 19 remain
  // and there is room for one send. None is automatic, so the smaller limit for automatic attempts
  // plays no part.
  for (int i = 0; i < 20; ++i)
    attempts.push_back({.at = now - 3'000'000 + i * 1000, .automatic = false});
  Seed(1, 0, 0, attempts);
  BindAda();
  EXPECT_TRUE(SentIds(rig_->service()).empty());
  // The user's retry is refused here, and the empty list after the next step shows that it was not
  // sent later either.
  EXPECT_FALSE(RunTask(controller().Retry(ReportId(1))));
  rig_->Advance(seconds(599));
  EXPECT_TRUE(SentIds(rig_->service()).empty());
  // At 600 s the oldest attempt is exactly one hour old and no longer counts.
  rig_->Advance(seconds(1));
  EXPECT_EQ(SentIds(rig_->service()), std::vector<std::string>{ReportId(1)});
}

TEST_F(DiagnosticsControllerTest, TenAutomaticAttemptsHoldThePassButNotTheUsersRetry) {
  const int64_t now = rig_->NowMs();
  std::vector<RateAttempt> attempts;
  // Ten attempts from half an hour ago stay below the limit of 20 for all sends, so only the limit
  // on automatic ones can hold the pass.
  for (int i = 0; i < 10; ++i)
    attempts.push_back({.at = now - 1'800'000 + i * 1000, .automatic = true});
  Seed(1, 0, 0, attempts);
  BindAda();
  EXPECT_TRUE(SentIds(rig_->service()).empty());
  // The user's retry is not an automatic attempt: it goes at once and is counted as such.
  EXPECT_TRUE(RunTask(controller().Retry(ReportId(1))));
  EXPECT_EQ(SentIds(rig_->service()), std::vector<std::string>{ReportId(1)});
  const PendingStoreState stored = rig_->ReadStore();
  // The ten seeded attempts are still within the hour; the retry adds the eleventh at the end.
  ASSERT_EQ(stored.rate_attempts.size(), 11u);
  EXPECT_FALSE(stored.rate_attempts.back().automatic);
}

TEST_F(DiagnosticsControllerTest, FiveAutomaticAttemptsLeaveTheReportToTheUser) {
  // The report has used up kMaxAutomaticDiagnosticAttempts, but no attempts of the hour are
  // seeded, so it is the report's own count that holds it back.
  Seed(1, 5, 5);
  BindAda();
  EXPECT_TRUE(SentIds(rig_->service()).empty());
  EXPECT_EQ(controller().PendingReports().size(), 1u);
  // The user's retry sends it once, not as an automatic attempt; the failure waits
  // 30 × 2^5 s, and the timer still does not send it.
  rig_->service().Faults().Add(
      "POST", kDiagnosticsPath,
      {.status = 500, .body = R"({"error":"internal_error"})", .instead_of_operation = true});
  // Retry answers whether the report was delivered, so a send that reached the service and failed
  // gives false.
  EXPECT_FALSE(RunTask(controller().Retry(ReportId(1))));
  const PendingStoreState stored = rig_->ReadStore();
  ASSERT_EQ(stored.reports.size(), 1u);
  const PendingReport& report = stored.reports[0];
  EXPECT_EQ(report.attempts, 6u);
  EXPECT_EQ(report.automatic_attempts, 5u);
  // The rig's random byte is zero and adds no jitter, which makes the wait exact: 30 × 32 = 960 s.
  EXPECT_EQ(report.next_attempt_at, rig_->NowMs() + 960'000);
  rig_->Advance(seconds(960));
  // The wait is over and a pass has run, yet the only send is still the user's.
  EXPECT_EQ(SentIds(rig_->service()).size(), 1u);
}

// One failed delivery per row, each on a fresh queue: what the report and the account keep.
TEST_F(DiagnosticsControllerTest, AFailedDeliveryIsScheduledOrStoppedByWhatTheServiceSaid) {
  RouteFault too_large{.status = 201, .body = std::string(1024 * 1024 + 1, ' ')};
  RouteFault echoed;
  // Makes the service's id equal to the client's. Such a receipt does not count as a delivery, so
  // the report stays queued and is tried again.
  echoed.edit_json = [](Json& receipt) { receipt["report_id"] = receipt["client_report_id"]; };
  // Builds an error reply with the given code. The wait is a text because it goes out as a header
  // value, and without one no Retry-After is sent.
  const auto refusal = [](int status, std::string code, std::optional<std::string> retry_after) {
    RouteFault fault{.status = status, .body = R"({"error":")" + code + R"("})"};
    if (retry_after) fault.headers = {{"Retry-After", *retry_after}};
    fault.instead_of_operation = true;
    return fault;
  };
  RouteFault redirect{
      .status = 302, .headers = {{"Location", "https://elsewhere.kivo.test/"}}, .body = ""};
  redirect.instead_of_operation = true;
  // The status does not decide alone: a 500 with internal_error is scheduled again, while a 500
  // with diagnostic_content_unavailable stops the report.
  const struct {
    std::string name;
    RouteFault fault;
    // Sets the jitter: with 0 the first wait is 30 s, with 0xff nearly a quarter is added and it
    // comes to 38 s.
    uint8_t random_byte;
    std::string code;
    // Empty in the last two rows although a reply did arrive: the failure then lies in the reply's
    // content and names no status.
    std::optional<int64_t> http_status;
    bool terminal;
    // A Retry-After takes the place of the back-off: "120" gives 120 where the back-off would give
    // 30, and "0" still leaves one second.
    int64_t wait_s;                         // the report's next attempt, when not terminal
    // Set by a Retry-After on 429 and 503. On 500 the same header delays just the report itself.
    std::optional<int64_t> account_wait_s;  // the account-wide wait
  } kCases[] = {
      {"429 with a wait", refusal(429, "rate_limited", "120"), 0, "rate_limited", 429, false, 120,
       120},
      {"503 with a wait", refusal(503, "service_unavailable", "120"), 0, "service_unavailable", 503,
       false, 120, 120},
      {"500 with a wait", refusal(500, "internal_error", "120"), 0, "unknown_error", 500, false,
       120, std::nullopt},
      // The account-wide wait ends at once: the store drops it as it is written.
      {"a wait of 0", refusal(429, "rate_limited", "0"), 0, "rate_limited", 429, false, 1,
       std::nullopt},
      {"404", refusal(404, "not_found", std::nullopt), 0, "not_found", 404, true, 0, std::nullopt},
      {"403", refusal(403, "forbidden", std::nullopt), 0, "unknown_error", 403, true, 0,
       std::nullopt},
      {"302", redirect, 0, "api_error", 302, true, 0, std::nullopt},
      {"content unavailable at 500", refusal(500, "diagnostic_content_unavailable", std::nullopt),
       0, "unknown_error", 500, true, 0, std::nullopt},
      {"408", refusal(408, "request_timeout", std::nullopt), 0, "request_timeout", 408, false, 30,
       std::nullopt},
      {"500", refusal(500, "internal_error", std::nullopt), 0xff, "unknown_error", 500, false, 38,
       std::nullopt},
      {"a reply over 1 MiB (no status)", too_large, 0, "response_too_large", std::nullopt, false,
       30, std::nullopt},
      {"a receipt that echoes our id", echoed, 0xff, "diagnostic_delivery_unknown", std::nullopt,
       false, 38, std::nullopt},
  };
  for (const auto& c : kCases) {
    // The new rig is built before the old one is destroyed, so two of them exist for a moment,
    // each with a temporary home of its own.
    rig_ = std::make_unique<QueueTestRig>();
    // Set before the delivery, because the jitter is drawn when the failed send is scheduled.
    rig_->random().set_byte(c.random_byte);
    BindAda();
    rig_->service().Faults().Add("POST", kDiagnosticsPath, c.fault);
    Queue(1);
    rig_->Deliver();
    // Virtual time moves only through Advance, so this is also the time of the failure and the
    // waits below can be compared exactly.
    const int64_t now = rig_->NowMs();
    const PendingStoreState stored = rig_->ReadStore();
    ASSERT_EQ(stored.reports.size(), 1u) << c.name;
    const PendingReport& report = stored.reports[0];
    ASSERT_TRUE(controller().last_failure()) << c.name;
    const DiagnosticsFailure& failure = *controller().last_failure();
    EXPECT_EQ(failure.code(), c.code) << c.name;
    EXPECT_EQ(failure.http_status(), c.http_status) << c.name;
    // The store file has no optional values: an empty code means the report is not stopped, and a
    // time of 0 means that none is set.
    EXPECT_EQ(report.terminal_code.empty(), !c.terminal) << c.name;
    if (c.terminal) {
      EXPECT_EQ(report.terminal_code, failure.code()) << c.name;
      EXPECT_EQ(report.next_attempt_at, 0) << c.name;
    } else {
      EXPECT_EQ(report.next_attempt_at, now + c.wait_s * 1000) << c.name;
    }
    EXPECT_EQ(stored.retry_after_until, c.account_wait_s ? now + *c.account_wait_s * 1000 : 0)
        << c.name;
    EXPECT_FALSE(controller().sending_report_id()) << c.name;
    EXPECT_EQ(SentIds(rig_->service()).size(), 1u) << c.name;
    // A terminal report stays in the queue, shown with its code, and is never sent again.
    if (c.terminal) {
      // An hour is longer than any wait in the table, so a report that was merely scheduled would
      // have been sent again by now.
      rig_->Advance(hours(1));
      EXPECT_EQ(SentIds(rig_->service()).size(), 1u) << c.name;
      EXPECT_EQ(controller().PendingReports().size(), 1u) << c.name;
    }
  }
}

TEST_F(DiagnosticsControllerTest, AnAccountWideWaitHoldsEveryOtherReport) {
  BindAda();
  // The fault answers a single request; the second send of report 1 gets the service's normal
  // reply.
  rig_->service().Faults().Add("POST", kDiagnosticsPath,
                               {.status = 429,
                                .headers = {{"Retry-After", "120"}},
                                .body = R"({"error":"rate_limited"})",
                                .instead_of_operation = true});
  Queue(1, true, 0);
  Queue(2, true, 1);
  rig_->Deliver();
  // Report 2 has not failed and has no wait of its own, so only the account's wait keeps it from
  // following report 1.
  EXPECT_EQ(SentIds(rig_->service()), std::vector<std::string>{ReportId(1)});
  rig_->Advance(seconds(119));
  EXPECT_EQ(SentIds(rig_->service()).size(), 1u);
  rig_->Advance(seconds(1));
  // The first entry is the refused send. At 120 s the wait ends and one pass delivers both
  // reports, the older one first.
  EXPECT_EQ(SentIds(rig_->service()),
            (std::vector<std::string>{ReportId(1), ReportId(1), ReportId(2)}));
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
}

TEST_F(DiagnosticsControllerTest, ARefusedSessionPausesUntilTheSameAccountSignsInAgain) {
  BindAda();
  // Revoked at the service alone: the controller still holds the token and learns of it from the
  // 401 to its first send.
  rig_->service().State().RevokeTokens(QueueTestRig::kEmail);
  Queue(1);
  rig_->Deliver();
  EXPECT_TRUE(controller().auth_paused());
  EXPECT_EQ(controller().last_failure()->http_status(), 401);
  ASSERT_EQ(rig_->ReadStore().reports.size(), 1u);
  EXPECT_TRUE(rig_->ReadStore().reports[0].paused_for_auth);
  EXPECT_TRUE(controller().PendingReports()[0].paused_for_auth);
  // The pause binds the user too, and the count after the next step shows that neither this retry
  // nor an hour of timers sent anything.
  EXPECT_FALSE(RunTask(controller().Retry(ReportId(1))));
  rig_->Advance(hours(1));
  EXPECT_EQ(SentIds(rig_->service()).size(), 1u);

  // The same account again: the report is resumed and sent.
  BindAda();
  EXPECT_FALSE(controller().auth_paused());
  // One refused send and one delivery; the pass that Bind runs made the second without a further
  // Deliver.
  EXPECT_EQ(SentIds(rig_->service()).size(), 2u);
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
  ASSERT_EQ(controller().receipts().size(), 1u);

  // A provider without a token pauses alike; another account then finds an empty queue.
  rig_->Bind(QueueTestRig::kEmail, std::nullopt);
  Queue(2);
  rig_->Deliver();
  EXPECT_TRUE(controller().auth_paused());
  EXPECT_TRUE(rig_->ReadStore().reports[0].paused_for_auth);
  // Still two: without a token the report is paused before any request goes out.
  EXPECT_EQ(SentIds(rig_->service()).size(), 2u);
  // purge_previous is left false, and still the other account sees neither the reports nor the
  // receipts of the first.
  rig_->Bind(QueueTestRig::kOtherEmail, rig_->SignIn(QueueTestRig::kOtherEmail));
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
  EXPECT_EQ(rig_->ReadStore().account_id, QueueTestRig::kOtherEmail);
  EXPECT_TRUE(controller().receipts().empty());
  EXPECT_FALSE(controller().auth_paused());
}

// The service holds its reply; the held exchange ends one way or the other.
TEST_F(DiagnosticsControllerTest, AHeldSendEndsWithTheUsersCancelOrTheSessionsEnd) {
  for (const bool sign_out : {false, true}) {
    rig_ = std::make_unique<QueueTestRig>();
    BindAda();
    // One report delivered before: its receipt is the session's.
    Queue(9);
    rig_->Deliver();
    ASSERT_EQ(controller().receipts().size(), 1u);
    // Added after report 9 is through, so the request that is held is the one for report 1.
    rig_->service().Faults().Add("POST", kDiagnosticsPath, {.delay_before_headers = hours(1)});
    Queue(1);
    // Not waited for here: the pass hangs on the held reply, and the test must act while it does.
    const Completion pass = controller().ResumePending();
    // Two requests are report 9 and report 1. Only once the service has logged the second is the
    // exchange really under way.
    ASSERT_TRUE(TurnLoopUntil([&] { return SentIds(rig_->service()).size() == 2; }));
    EXPECT_EQ(controller().sending_report_id(), ReportId(1));
    if (sign_out) {
      RunTask(controller().SessionChanged(std::nullopt, std::nullopt).Wait());
    } else {
      RunTask(controller().Cancel(ReportId(1)));
      EXPECT_TRUE(rig_->ReadStore().reports.empty());
    }
    // The exchange was torn down: the pass ends without the service's answer, which the
    // service still holds; nothing of it is kept.
    RunTask(pass.Wait());
    // A cancel leaves the receipt of report 9 in place; the end of the session clears it.
    EXPECT_EQ(controller().receipts().size(), sign_out ? 0u : 1u);
    EXPECT_FALSE(controller().sending_report_id());
    // An exchange ended on purpose is not recorded as a failure.
    EXPECT_FALSE(controller().last_failure()) << sign_out;
    EXPECT_TRUE(controller().PendingReports().empty());
  }
}

TEST_F(DiagnosticsControllerTest, AStoppedReportStaysShownUntilItExpires) {
  BindAda();
  rig_->service().Faults().Add(
      "POST", kDiagnosticsPath,
      {.status = 404, .body = R"({"error":"not_found"})", .instead_of_operation = true});
  Queue(1);
  rig_->Deliver();
  ASSERT_EQ(controller().PendingReports().size(), 1u);
  EXPECT_EQ(controller().PendingReports()[0].terminal_code, "not_found");
  // One minute short of the 24 hours. The hourly limits are long clear by then, so the terminal
  // code is what keeps the report from being sent.
  rig_->Advance(hours(23) + minutes(59));
  EXPECT_EQ(controller().PendingReports().size(), 1u);
  // The expiry re-reads the queue: the store has dropped it.
  rig_->Advance(minutes(1));
  EXPECT_TRUE(controller().PendingReports().empty());
  EXPECT_TRUE(controller().store_state().reports().empty());
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
  EXPECT_EQ(SentIds(rig_->service()).size(), 1u);
}

TEST_F(DiagnosticsControllerTest, AStoredBodyThatIsNoReportFailsThePassAsAStorageFailure) {
  BindAda();
  Queue(1);
  // The store keeps whatever bytes it was given; these no longer read as a report.
  rig_->EditStore([](PendingStoreState& state) {
    // Valid JSON with the right id but without the other fields. Its bytes differ from the body
    // read before, so the parsed report cannot be reused and the new bytes are parsed.
    const std::string bytes = R"({"report_id":")" + ReportId(1) + R"("})";
    state.reports[0].body = platform::SecretBytes(bytes.begin(), bytes.end());
  });
  rig_->Deliver();
  ASSERT_TRUE(controller().last_failure());
  EXPECT_EQ(*controller().last_failure(), DiagnosticsFailure("diagnostics_storage_failed"));
  // The failure arises while the queue is read, before a report is chosen for sending.
  EXPECT_TRUE(SentIds(rig_->service()).empty());
  EXPECT_FALSE(controller().sending_report_id());
}

TEST(DiagnosticBackOffTest, WaitsGrowWithTheAutomaticAttemptsAndTheJitter) {
  // The largest double under 1, standing for the upper end of a random value that never reaches 1.
  const double below_one = std::nextafter(1.0, 0.0);
  // The wait is 30 s doubled per attempt, plus up to a quarter as jitter: 4 attempts give 480 s,
  // or 600 s with full jitter. 37.5 s comes out as 38. Nine attempts wait no longer than 1200 s,
  // and a negative count is taken as 0.
  const struct {
    int64_t attempts;
    double random;
    int64_t seconds;
  } kCases[] = {{0, 0.0, 30},  {0, below_one, 38},   {1, 0.0, 60},         {4, below_one, 600},
                {5, 0.0, 960}, {5, below_one, 1200}, {9, below_one, 1200}, {-1, 0.0, 30}};
  for (const auto& c : kCases) {
    EXPECT_EQ(DiagnosticBackOff(c.attempts, c.random).count(), c.seconds)
        << c.attempts << " " << c.random;
  }
}

}  // namespace
}  // namespace kivovpn::app
