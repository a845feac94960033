// What feeds the report queue, against the desktop client's real store channel and the real local
// account service, in virtual time: incidents and their repeats, the timeline window, consent,
// the user's manual report, the checks and the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/diagnostics/queue/testing/queue_test_rig.h"
#include "app/diagnostics/queue/testing/queued_report_bodies.h"
#include "app/model/report/diagnostic_code.h"
#include "app/runtime/diagnostic_codes.h"
#include "app/runtime/testing/loop_turns.h"

namespace kivovpn::app {
namespace {

using account_service::LoggedRequest;
using client::diagnostics::PendingStoreState;
using testing::QueueTestRig;
using testing::RunTask;
using testing::TurnLoopUntil;
using namespace std::chrono;

// Names both the log entries to pick out and the route that the tests put faults on, so the held
// and refused requests are the same ones that SentBodies counts.
constexpr char kDiagnosticsPath[] = "/v1/diagnostics";

// The bodies the service was sent, in order.
std::vector<Json> SentBodies(account_service::AccountService& service) {
  // The log is read from its start at each call, so the result is a running total for this service
  // and not what came since the last call. A request that was answered with an error is in it too:
  // the 503 test waits for a count of 1. Other targets are skipped before parsing, as their bodies
  // need not be JSON.
  std::vector<Json> bodies;
  for (const LoggedRequest& request : service.Log().Entries()) {
    if (request.target == kDiagnosticsPath) bodies.push_back(Json::parse(request.body));
  }
  return bodies;
}

DiagnosticError TunnelError(std::string_view code, std::string_view stage = "tunnel_start") {
  return DiagnosticError(
      {.code = code, .domain = "tunnel", .operation = "connect", .stage = stage});
}

// Known codes that are faults, not account conditions: each gives its own incident key.
std::vector<std::string> FaultCodes(size_t count) {
  // Codes come back in the order of KnownDiagnosticCodes, which lets a caller tell which ones came
  // first. If too few pass the filter the list is shorter than `count`, so a test that depends on
  // the number has to check the size.
  std::vector<std::string> codes;
  for (const std::string_view code : KnownDiagnosticCodes()) {
    if (code == "rate_limited" || code == "unknown_error" || code.starts_with("device_") ||
        code.starts_with("invalid_") || code.starts_with("email_") ||
        code.starts_with("subscription_") || code.starts_with("verification_") ||
        code.starts_with("login_")) {
      continue;
    }
    codes.emplace_back(code);
    if (codes.size() == count) break;
  }
  return codes;
}

// Each test starts with its own rig, and table tests put a new one in `rig_` per case so that no
// timeline, store or request log carries over. `controller()` looks through `rig_` at each call; a
// reference kept across such a swap would dangle.
class DiagnosticsFeedTest : public ::testing::Test {
 protected:
  DiagnosticsController& controller() { return rig_->controller(); }

  // Has to run again after `rig_` is replaced, since session and consent belong to the old rig.
  // Consent is switched on through the controller and awaited, so the test starts with automatic
  // reports already in force.
  void BindAda(bool consent = true) {
    token_ = rig_->SignIn();
    rig_->Bind(QueueTestRig::kEmail, token_);
    if (consent) {
      ASSERT_TRUE(RunTask(controller().SetAutomaticConsent(true)));
      ASSERT_TRUE(controller().automatic_reports_enabled());
    }
  }
  // Moves time on and waits until the service has been sent `count` reports in all.
  void AdvanceUntilSent(milliseconds by, size_t count) {
    // Virtual time moves first, to make the flush due; the loop is then turned because the request
    // itself travels through asynchronous work. `count` is the total for the rig, so a second
    // report is awaited with 2, not 1. More than `count` also ends the wait, which is why callers
    // check the exact size afterwards.
    rig_->timers().Advance(by);
    ASSERT_TRUE(TurnLoopUntil([&] { return SentBodies(rig_->service()).size() >= count; }))
        << "sent " << SentBodies(rig_->service()).size() << " of " << count;
    rig_->Deliver();
  }
  Json Manual() {
    const std::optional<FrozenDiagnosticReport> report =
        controller().PrepareManualReport(Json::object());
    // EXPECT and not ASSERT: a fatal assertion needs a function that returns void. When no report
    // could be prepared the test is marked failed and the caller gets a null Json.
    EXPECT_TRUE(report);
    return report ? report->ToJson() : Json{};
  }

  std::unique_ptr<QueueTestRig> rig_ = std::make_unique<QueueTestRig>();
  // Kept beyond BindAda so that a test can bind the same account again with the same token.
  platform::SecretBytes token_;
};

TEST_F(DiagnosticsFeedTest, RepeatsAreCountedOnceAndTheKeyRestsAMinuteAfterItsFlush) {
  BindAda();
  for (int i = 0; i < 5; ++i) {
    controller().RecordTerminalError(TunnelError("handshake_timeout"), "wireguard", "error");
    // Five records 300 ms apart take 1.5 s, and the incident is still waiting at the end of them.
    // The 500 ms below bring the clock to 2 s after the first record, by which time the batch has
    // gone out.
    rig_->timers().Advance(milliseconds(300));
  }
  EXPECT_EQ(controller().incident_count(), 1u);
  AdvanceUntilSent(milliseconds(500), 1);
  std::vector<Json> sent = SentBodies(rig_->service());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("occurrences"), 5);
  EXPECT_EQ(sent[0].at("report_type"), "simple");
  EXPECT_EQ(sent[0].at("consent").at("mode"), "automatic_opt_in");
  EXPECT_EQ(sent[0].at("protocol"), "wireguard");
  EXPECT_EQ(sent[0].at("state"), "error");
  EXPECT_EQ(sent[0].at("error").at("code"), DiagnosticCode("handshake_timeout"));

  // 30 s after the flush the key still rests; 61 s after it, it is a new incident.
  rig_->timers().Advance(seconds(30));
  controller().RecordTerminalError(TunnelError("handshake_timeout"), "wireguard", "error");
  // Zero shows two things: the flush emptied the pending incidents, and a repeat within the rest
  // opens no new one.
  EXPECT_EQ(controller().incident_count(), 0u);
  rig_->Advance(seconds(31));
  controller().RecordTerminalError(TunnelError("handshake_timeout"), "wireguard", "error");
  EXPECT_EQ(controller().incident_count(), 1u);
  AdvanceUntilSent(seconds(2), 2);
  sent = SentBodies(rig_->service());
  ASSERT_EQ(sent.size(), 2u);
  // One and not two: the repeat made during the rest is dropped, not saved up for the next report.
  EXPECT_EQ(sent[1].at("occurrences"), 1);
  // The other protocol is another key.
  controller().RecordTerminalError(TunnelError("handshake_timeout"), "openvpn", "error");
  EXPECT_EQ(controller().incident_count(), 1u);
}

TEST_F(DiagnosticsFeedTest, TenDistinctIncidentsInOneFlushLandAsTenReportsTheEleventhIsNot) {
  BindAda();
  // One more than a batch takes. The size check guards the premise: with ten codes or fewer the
  // limit would not be reached and the test would prove nothing.
  const std::vector<std::string> codes = FaultCodes(11);
  ASSERT_EQ(codes.size(), 11u);
  for (const std::string& code : codes) {
    controller().RecordTerminalError(TunnelError(code), "wireguard", "connecting");
  }
  EXPECT_EQ(controller().incident_count(), 10u);
  AdvanceUntilSent(seconds(2), 10);
  const std::vector<Json> sent = SentBodies(rig_->service());
  ASSERT_EQ(sent.size(), 10u);
  std::vector<std::string> sent_codes;
  for (const Json& body : sent) {
    EXPECT_EQ(body.at("report_type"), "simple");
    EXPECT_EQ(body.at("occurrences"), 1);
    sent_codes.push_back(body.at("error").at("code").get<std::string>());
  }
  std::sort(sent_codes.begin(), sent_codes.end());
  // The first ten recorded are the ones kept, so a full batch refuses the newcomer and does not
  // push out an older incident. Both lists are sorted because the order of arrival at the service
  // is not part of the rule.
  std::vector<std::string> expected(codes.begin(), codes.begin() + 10);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent_codes, expected);
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
  EXPECT_FALSE(controller().last_failure());
}

// What becomes an incident, by the session and the error's code.
TEST_F(DiagnosticsFeedTest, OnlyFaultsOfAConsentingSessionBecomeIncidents) {
  const struct {
    std::string name;
    bool consent;
    std::string code;
    bool incident;
  } kCases[] = {
      {"a fault", true, "handshake_timeout", true},
      {"no consent", false, "handshake_timeout", false},
      {"login requires disconnect", true, "login_requires_disconnect", false},
      {"rate limited", true, "rate_limited", false},
      {"device limit", true, "device_limit", false},
  };
  for (const auto& c : kCases) {
    // A new rig per case keeps the timeline at one event, which the size check below relies on,
    // and stops an earlier incident from being counted again.
    rig_ = std::make_unique<QueueTestRig>();
    BindAda(c.consent);
    const DiagnosticError error = TunnelError(c.code);
    controller().RecordTerminalError(error, "wireguard", "error");
    // The count tells what would be sent automatically. The manual report below is checked for the
    // refused cases as well, since neither missing consent nor an account condition may hide an
    // error from the user's own report.
    EXPECT_EQ(controller().incident_count(), c.incident ? 1u : 0u) << c.name;
    // Every one is on the timeline and becomes the manual report's error.
    const Json report = Manual();
    ASSERT_EQ(report.at("events").size(), 1u) << c.name;
    EXPECT_EQ(report.at("events")[0].at("event"), "error") << c.name;
    EXPECT_EQ(report.at("error"), error.ToJson()) << c.name;
  }
}

TEST_F(DiagnosticsFeedTest, TheTimelineKeepsTenMinutesAndTwoThousandEvents) {
  BindAda(false);
  const DiagnosticEvent event(std::nullopt, "begin", "tunnel_start");
  const struct {
    std::string name;
    milliseconds age;
    // Either 0 or 1, as one event is recorded per case; `1 - c.kept` below is unsigned and would
    // wrap round for anything larger.
    size_t kept;
  } kAges[] = {{"exactly 600 s", milliseconds(600'000), 1},
               {"600 s and a tick", milliseconds(600'001), 0}};
  for (const auto& c : kAges) {
    rig_ = std::make_unique<QueueTestRig>();
    BindAda(false);
    controller().RecordEvent(event);
    rig_->timers().Advance(c.age);
    const Json report = Manual();
    // An empty timeline is left out of the report.
    EXPECT_EQ(report.value("events", Json::array()).size(), c.kept) << c.name;
    EXPECT_EQ(report.at("dropped_events"), 1 - c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(report.at("events")[0].at("offset_ms"), 0) << c.name;
    }
  }

  rig_ = std::make_unique<QueueTestRig>();
  BindAda(false);
  for (int i = 0; i < 2500; ++i) controller().RecordEvent(event);
  // The cap applies while recording, before any report is built. Of 2500 events 2000 stay, and the
  // other 500 must show up as `dropped_events` with `truncated` set, so a reader of the report can
  // tell that the timeline has gaps.
  EXPECT_EQ(controller().event_count(), 2000u);
  const Json report = Manual();
  EXPECT_EQ(report.at("events").size(), 2000u);
  EXPECT_EQ(report.at("dropped_events"), 500);
  EXPECT_EQ(report.at("truncated"), true);

  // Another account starts with an empty timeline.
  rig_->Bind(QueueTestRig::kOtherEmail, rig_->SignIn(QueueTestRig::kOtherEmail));
  EXPECT_EQ(controller().event_count(), 0u);
  EXPECT_EQ(controller().dropped_event_count(), 0);
}

TEST_F(DiagnosticsFeedTest, ConsentOffCancelsAnAutomaticSendButNotAManualOne) {
  for (const bool manual : {false, true}) {
    rig_ = std::make_unique<QueueTestRig>();
    BindAda();
    // Holding the reply keeps the request in flight for as long as the test needs. Without it the
    // send could finish before consent is withdrawn, and there would be nothing left to cancel.
    rig_->service().Faults().Add("POST", kDiagnosticsPath, {.held_until_released = true});
    std::optional<bool> delivered;
    if (manual) {
      const std::optional<FrozenDiagnosticReport> report = controller().PrepareManualReport({});
      ASSERT_TRUE(report);
      // The task and the target are parameters, not captures: parameters live in the coroutine
      // frame, while captures would go with the temporary lambda at the end of this statement.
      // `into` is still a reference, so `delivered` has to outlive the task.
      [](QCoro::Task<bool> task, std::optional<bool>& into) -> QCoro::Task<> {
        into = co_await std::move(task);
      }(controller().SendPreparedReport(*report), delivered);
    } else {
      controller().RecordTerminalError(TunnelError("handshake_timeout"), "wireguard", "error");
      rig_->timers().Advance(seconds(2));
    }
    ASSERT_TRUE(TurnLoopUntil([&] { return rig_->service().HeldReplies() == 1; })) << manual;
    ASSERT_TRUE(controller().sending_report_id());

    // Off holds at once, before the store has answered.
    std::optional<bool> saved;
    // Started without waiting, unlike RunTask, so that the checks right after it see the state
    // between the call and the store's answer.
    [](QCoro::Task<bool> task, std::optional<bool>& into) -> QCoro::Task<> {
      into = co_await std::move(task);
    }(controller().SetAutomaticConsent(false), saved);
    EXPECT_FALSE(controller().automatic_reports_enabled());
    EXPECT_TRUE(controller().consent_withdrawn());
    // Another protocol means another key. With "wireguard" the automatic case would give 0 merely
    // because that key rests after its flush, and the count would say nothing about consent.
    controller().RecordTerminalError(TunnelError("handshake_timeout"), "openvpn", "error");
    EXPECT_EQ(controller().incident_count(), 0u);
    ASSERT_TRUE(TurnLoopUntil([&] { return saved.has_value(); }));
    EXPECT_TRUE(*saved);

    rig_->service().ReleaseHeld();
    if (manual) {
      ASSERT_TRUE(TurnLoopUntil([&] { return delivered.has_value(); }));
      EXPECT_TRUE(*delivered);
      EXPECT_EQ(controller().receipts().size(), 1u);
    } else {
      // An automatic send gives the test no task to wait on, so the rig is left to deliver what is
      // outstanding before the absence of a receipt is checked.
      rig_->Deliver();
      // The automatic request was torn down: no receipt, and the store holds no automatic report.
      EXPECT_TRUE(controller().receipts().empty());
      EXPECT_TRUE(rig_->ReadStore().reports.empty());
      EXPECT_FALSE(rig_->ReadStore().automatic_consent);
    }
    // Holds for both rounds: cancelling a send because consent was withdrawn is not reported as a
    // failure.
    EXPECT_FALSE(controller().last_failure()) << manual;
  }
}

TEST_F(DiagnosticsFeedTest, ConsentOffRemovesTheAutomaticReportsAndStaysOffForTheAccount) {
  BindAda();
  // Two automatic reports the service turns away for now, and one manual report.
  rig_->service().Faults().Add("POST", kDiagnosticsPath,
                               {.status = 503,
                                .headers = {{"Retry-After", "600"}},
                                .body = R"({"error":"service_unavailable"})",
                                .times = 1,
                                .instead_of_operation = true});
  const std::vector<std::string> codes = FaultCodes(2);
  for (const std::string& code : codes) {
    controller().RecordTerminalError(TunnelError(code), "wireguard", "error");
  }
  AdvanceUntilSent(seconds(2), 1);
  // The fault answers one request, so a second one would have been accepted and its report
  // removed. Two reports left in the store therefore mean that the other was held back after the
  // 503 and not tried on its own.
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_->ReadStore().reports.size() == 2; }));
  const std::optional<FrozenDiagnosticReport> manual = controller().PrepareManualReport({});
  ASSERT_TRUE(manual);
  // Stored without being sent, so that one manual report lies beside the two automatic ones when
  // consent goes off. The report id below shows that the survivor is this one.
  ASSERT_TRUE(RunTask(controller().Enqueue(*manual, controller().generation())));
  ASSERT_EQ(rig_->ReadStore().reports.size(), 3u);

  EXPECT_TRUE(RunTask(controller().SetAutomaticConsent(false)));
  const PendingStoreState stored = rig_->ReadStore();
  EXPECT_FALSE(stored.automatic_consent);
  ASSERT_EQ(stored.reports.size(), 1u);
  EXPECT_EQ(stored.reports[0].report_id, manual->report_id());

  // Signed in again, the account stays off whatever the store would say.
  rig_->Bind(QueueTestRig::kEmail, token_);
  EXPECT_TRUE(controller().consent_withdrawn());
  // An explicit yes from the user lifts the withdrawal; binding the account again does not.
  EXPECT_TRUE(RunTask(controller().SetAutomaticConsent(true)));
  EXPECT_FALSE(controller().consent_withdrawn());
  EXPECT_TRUE(controller().automatic_reports_enabled());

  // Without a session nothing is switched.
  rig_->Bind("", std::nullopt);
  EXPECT_FALSE(RunTask(controller().SetAutomaticConsent(true)));
  EXPECT_EQ(controller().last_failure()->code(), "diagnostic_session_required");
}

TEST_F(DiagnosticsFeedTest, OnlyAManualReportIsSentAtTheUsersRequest) {
  BindAda();
  const FrozenDiagnosticReport automatic =
      testing::SimpleReport(testing::ReportId(1), QueueTestRig::CreatedText(0), /*manual=*/false);
  // Refused before anything is stored or sent, as the two checks below show. Otherwise this call
  // would be a way for an automatic report to go out as if the user had asked for it.
  EXPECT_FALSE(RunTask(controller().SendPreparedReport(automatic)));
  EXPECT_TRUE(rig_->ReadStore().reports.empty());
  EXPECT_TRUE(SentBodies(rig_->service()).empty());

  const std::optional<FrozenDiagnosticReport> manual = controller().PrepareManualReport({});
  ASSERT_TRUE(manual);
  EXPECT_TRUE(RunTask(controller().SendPreparedReport(*manual)));
  ASSERT_EQ(SentBodies(rig_->service()).size(), 1u);
  // The user's send is not an automatic attempt.
  ASSERT_EQ(rig_->ReadStore().rate_attempts.size(), 1u);
  EXPECT_FALSE(rig_->ReadStore().rate_attempts[0].automatic);
  EXPECT_EQ(controller().receipts().back().client_report_id, manual->report_id());
}

TEST_F(DiagnosticsFeedTest, ChecksReadTheSnapshotAndRefuseAnUnknownState) {
  BindAda(false);
  Json snapshot = {
      {"protocol", "wireguard"},
      {"state", "connected"},
      {"runtime", {{"presence", "present"}, {"cleanup_eligible", false}}},
      {"checks",
       Json::array({{{"id", "dns"}, {"result", "failed"}, {"code", "network_unreachable"}}})}};
  int calls = 0;
  // `snapshot` and `calls` are captured by reference: later changes to `snapshot` are what the
  // next RunChecks collects, without setting the provider again.
  rig_->set_snapshot_provider([&]() -> QCoro::Task<Json> {
    ++calls;
    Json copy = snapshot;
    co_return copy;
  });
  const std::optional<Json> first = RunTask(controller().RunChecks());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("protocol"), "wireguard");
  EXPECT_EQ(first->at("state"), "connected");
  EXPECT_EQ(first->at("runtime").at("presence"), "present");
  // The snapshot said "network_unreachable"; the result carries the code it is mapped to, not the
  // text that was collected.
  EXPECT_EQ(first->at("checks")[0].at("code"), "network_error");
  EXPECT_EQ(controller().last_snapshot(), first);

  // The manual report of the last checks carries them.
  const std::optional<FrozenDiagnosticReport> report = controller().PrepareManualReport({});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ToJson().at("state"), "connected");
  EXPECT_EQ(report->ToJson().at("checks")[0].at("id"), "dns");

  const struct {
    std::string name;
    std::string key;
    Json value;
  } kRefused[] = {{"state blocked", "state", "blocked"},
                  {"protocol ikev2", "protocol", "ikev2"},
                  {"state not a text", "state", 3},
                  {"an unknown fragment", "extra", Json::object()},
                  {"a float", "snapshot", {{"kill_switch_requested", 0.5}}}};
  for (const auto& c : kRefused) {
    // Each case is the last accepted result without `runtime`, plus one changed key. The same base
    // passes unchanged further down, so the refusal here comes from that key alone.
    snapshot = *first;
    snapshot.erase("runtime");
    snapshot[c.key] = c.value;
    EXPECT_FALSE(RunTask(controller().RunChecks())) << c.name;
    ASSERT_TRUE(controller().last_failure()) << c.name;
    EXPECT_EQ(controller().last_failure()->code(), "diagnostic_collection_failed") << c.name;
    EXPECT_EQ(controller().last_snapshot(), first) << c.name;
    // The flag has to be cleared on failure too. If it stayed set, the next case would be taken
    // for a second caller and get the last result back instead of a refusal.
    EXPECT_FALSE(controller().checks_running()) << c.name;
  }

  // A second caller while the checks run gets the last result, without a second collection.
  calls = 0;
  snapshot = *first;
  snapshot.erase("runtime");
  Completion release;
  rig_->set_snapshot_provider([&]() -> QCoro::Task<Json> {
    ++calls;
    const Completion wait = release;
    co_await wait.Wait();
    Json copy = snapshot;
    co_return copy;
  });
  // The outer optional tells whether the task has ended, the inner one whether the checks gave a
  // result; a refused collection would be an ended task with an empty inner value.
  std::optional<std::optional<Json>> running;
  [](QCoro::Task<std::optional<Json>> task,
     std::optional<std::optional<Json>>& into) -> QCoro::Task<> {
    into = co_await std::move(task);
  }(controller().RunChecks(), running);
  EXPECT_TRUE(controller().checks_running());
  // The first run is still blocked on `release`, so this call can finish only by not waiting for
  // it. It must come before Complete, or there would be no running checks to meet.
  EXPECT_EQ(RunTask(controller().RunChecks()), first);
  release.Complete();
  ASSERT_TRUE(TurnLoopUntil([&] { return running.has_value(); }));
  EXPECT_TRUE(*running);
  EXPECT_EQ(calls, 1);
}

TEST_F(DiagnosticsFeedTest, TheEnvironmentGoesIntoEveryReportOnceItPassesTheRules) {
  BindAda();
  const Json environment = {{"architecture", "x64"},
                            {"os_family", "windows"},
                            {"os_major", 11},
                            {"windows_build", 22631},
                            {"installation_mode", "installed"}};
  controller().UpdateEnvironment("1.2.3", environment);
  EXPECT_FALSE(controller().last_failure());
  EXPECT_EQ(controller().app_version(), "1.2.3");

  // Refused: the version and environment stay as they were.
  const struct {
    std::string name;
    std::string version;
    Json environment;
  } kRefused[] = {{"a bad version", "1.2", environment},
                  {"an unknown key", "1.2.4", {{"hostname", "pc"}}},
                  {"a float", "1.2.4", {{"windows_build", 1.5}}}};
  // Version and environment are taken together or not at all. The last two cases pair a new
  // version, 1.2.4, with a bad environment, and the version must still read 1.2.3 afterwards.
  for (const auto& c : kRefused) {
    controller().UpdateEnvironment(c.version, c.environment);
    ASSERT_TRUE(controller().last_failure()) << c.name;
    EXPECT_EQ(controller().last_failure()->code(), "diagnostic_environment_invalid") << c.name;
    EXPECT_EQ(controller().app_version(), "1.2.3") << c.name;
    EXPECT_EQ(controller().environment(), environment) << c.name;
  }

  // An incident carries it as it is; a manual report lays the snapshot's own entries over it.
  controller().RecordTerminalError(TunnelError("handshake_timeout"), "wireguard", "error");
  AdvanceUntilSent(seconds(2), 1);
  const Json incident = SentBodies(rig_->service())[0];
  EXPECT_EQ(incident.at("app_version"), "1.2.3");
  EXPECT_EQ(incident.at("environment"), environment);
  const std::optional<FrozenDiagnosticReport> manual =
      controller().PrepareManualReport(Json{{"environment", {{"windows_build", 19045}}}});
  ASSERT_TRUE(manual);
  // The overlay works key by key: `windows_build` goes from 22631 to 19045 and the other four
  // entries stay, where replacing the whole object would have left one.
  Json merged = environment;
  merged["windows_build"] = 19045;
  EXPECT_EQ(manual->ToJson().at("environment"), merged);
}

}  // namespace
}  // namespace kivovpn::app
