// The diagnostic runs against the desktop client's real store channel and the real local account
// service, with the core and the native side played by a small host, in virtual time.
#include "app/diagnostics/runs/app_diagnostics.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/diagnostics/queue/testing/queue_test_rig.h"
#include "app/diagnostics/runs/cleanup_confirmation.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/testing/driver/typed_value_json.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::QueueTestRig;
using testing::RunTask;
using testing::ScriptedAnswer;
using testing::TurnLoopUntil;
using namespace std::chrono;

// Plays the core for AppDiagnostics. The public fields are switches a test sets before or during a
// run, and the counters record what was asked of the host. The defaults describe a signed-in,
// idle, connected client, so a test changes only what it is about. The rig is held by reference
// and must outlive the host.
class Host final : public AppDiagnosticsHost {
 public:
  explicit Host(QueueTestRig& rig) : rig_(rig) {}

  int64_t SessionEpoch() const override { return epoch; }
  std::optional<std::string> ProfileUserId() const override { return user; }
  bool IsSigningOut() const override { return signing_out; }
  bool IsBusy() const override { return busy; }
  bool DiagnosticHeldBack() const override { return false; }
  VpnStatus Status() const override { return status; }
  std::string ProtocolWord() const override { return "wireguard"; }
  bool KillSwitch() const override { return true; }
  QCoro::Task<std::optional<platform::SecretBytes>> ReadToken() override {
    // Counted before the token is looked at, so a count of zero proves the host was not asked at
    // all.
    ++token_reads;
    // Hands out a copy, so the stored token is still there for the next read.
    std::optional<platform::SecretBytes> copy = token;
    co_return copy;
  }
  QCoro::Task<WindowsUpdateEnvironment> GetEnvironment() override {
    // The first test finds this version again as the controller's app_version.
    co_return WindowsUpdateEnvironment{.version = WindowsUpdateVersion::Parse("1.4.2"),
                                       .windows_build = windows_build,
                                       .arch = "x64",
                                       .installation_mode = WindowsInstallationMode::kInstalled};
  }
  // A real call to the local account service, so a fault set on GET /v1/locations reaches the
  // probe as the exception the client throws.
  QCoro::Task<> ProbeApi() override { co_await rig_.client().Locations(); }
  bool RuntimeOwnedByAnotherUser() const override { return false; }
  // The four questions of the repair, each answered 100 ms after it was asked.
  QCoro::Task<bool> RunCleanupRepair() override {
    ++repairs;
    // Cleared for each repair, so that a test can expect exactly four entries after one.
    asked_at.clear();
    // QCoro tasks start when they are called, so all four questions are asked before the first is
    // awaited. The answers therefore arrive together after 100 ms, not after 400.
    const bool confirmed = co_await CleanupConfirmed(Answer(connected[0]), Answer(connected[1]),
                                                     Answer(protection[0]), Answer(protection[1]));
    co_return confirmed;
  }
  template <typename T>
  QCoro::Task<std::optional<T>> Answer(std::optional<T> answer) {
    // The time is noted before the wait, so equal entries mean the questions were asked at the
    // same virtual moment.
    asked_at.push_back(rig_.clock().MonotonicMilliseconds());
    co_await Sleep(milliseconds(100));
    co_return answer;
  }
  void NotifyChanged() override { ++notifications; }

  // Waits on the rig's virtual timers: nothing goes on until a test advances them. The timer holds
  // a copy of the completion, and completing that copy ends the wait here.
  QCoro::Task<> Sleep(milliseconds delay) {
    Completion done;
    rig_.timers().SingleShot(delay, [done]() mutable { done.Complete(); });
    co_await done.Wait();
  }

  int64_t epoch = 1;
  std::optional<std::string> user = QueueTestRig::kEmail;
  bool signing_out = false;
  bool busy = false;
  VpnStatus status = VpnStatus::kConnected;
  std::optional<platform::SecretBytes> token;
  // At or above 22000, so the default environment is reported with os_major 11.
  int64_t windows_build = 22631;
  // The repair test sets connected[0] for WireGuard and protection[1] for OpenVPN. An empty
  // optional plays a question that got no answer, which is different from false.
  std::optional<bool> connected[2] = {false, false};
  std::optional<NetworkProtectionStatus> protection[2] = {NetworkProtectionStatus{},
                                                          NetworkProtectionStatus{}};
  std::vector<int64_t> asked_at;
  int repairs = 0;
  int token_reads = 0;
  int notifications = 0;

 private:
  QueueTestRig& rig_;
};

// The desktop client's local snapshot: its native log holds one broker event.
Json LocalSnapshot() {
  // The complete diagnostic's test looks for this one event on the support timeline, with "native"
  // as its source.
  return Json::parse(R"({
    "schema_version": 1,
    "environment": {"installation_mode": "installed", "service_executable_present": true,
                    "runtime_executable_present": true, "binary_version": "1.0.17.0"},
    "service": {"name": "KivoVPNService", "state": "running", "query_stage": "completed",
                "process_present": true, "service_binary_matches_application": true,
                "binary_version": "1.0.17"},
    "runtime": {"presence": "present", "detection_failed": false},
    "native_log": {"status": "ok", "truncated": false, "discarded_lines": 0,
                   "events": [{"timestamp": "2026-12-16T09:30:05.123Z", "area": "broker",
                               "event": "broker_ready"}]},
    "collection_pending": false})");
}

// Puts a real AppDiagnostics between the rig's queue controller, the host above and a scripted
// native side. The constructor scripts the two native methods, and their answers are worked out at
// call time from the fields below, so a test steers a run by setting fields before it starts.
// Finish drives a task to its end in virtual time, and Check looks up one line of the last run.
class AppDiagnosticsTest : public ::testing::Test {
 protected:
  AppDiagnosticsTest() {
    // The members are built before this body runs, so app_ already exists when the provider is
    // set, and the lambda looks it up again at each call.
    rig_->set_snapshot_provider([this] { return app_->CollectDiagnosticSnapshot(); });
    host_.token = rig_->SignIn();
    // The broker's snapshot: the hook first, then an error, a late answer or the snapshot.
    native_end_.Script("collectSnapshot", ScriptedAnswer::Computed([this](const TypedValue&) {
                         if (during_native) during_native();
                         // A scripted error wins over a delay; with neither, the snapshot is
                         // answered at once.
                         if (native_error) return *native_error;
                         if (!native_delay) return Answer(native_snapshot);
                         // The call stays held until the timer fires, and native_snapshot is read
                         // only then. If the held call is already gone, the timer does nothing.
                         rig_->timers().SingleShot(*native_delay, [this] {
                           if (auto held = native_end_.TakeHeld("collectSnapshot")) {
                             held->Success(driver::TypedValueFromJson(native_snapshot));
                           }
                         });
                         return ScriptedAnswer::Late();
                       }));
    native_end_.Script("collectLocalDiagnostics",
                       ScriptedAnswer::Computed([this](const TypedValue&) {
                         // Lets a test tell one shared collection from two.
                         ++local_calls;
                         return Answer(local_snapshot);
                       }));
  }
  ~AppDiagnosticsTest() override {
    // Let late answers of the native side end before the pieces go.
    rig_->timers().Advance(hours(2));
    // The condition never holds, so the loop turns for the full 50 ms and the work released by the
    // timers ends while the members still exist. Two hours of virtual time cover the longest delay
    // a test sets, which is one hour.
    TurnLoopUntil([] { return false; }, milliseconds(50));
  }

  static ScriptedAnswer Answer(const Json& value) {
    return ScriptedAnswer::Value(driver::TypedValueFromJson(value));
  }

  // Runs the task to its end, moving virtual time on in steps while it waits.
  template <typename T>
  void Finish(QCoro::Task<T> task, milliseconds step = milliseconds(100)) {
    bool done = false;
    // The lambda captures nothing on purpose. Its parameters are kept in the coroutine's frame,
    // whereas captures would be lost with the temporary lambda at the end of the statement.
    [](QCoro::Task<T> inner, bool& flag) -> QCoro::Task<> {
      co_await std::move(inner);
      flag = true;
    }(std::move(task), done);
    // Virtual time moves only when the loop could not finish the task within 20 ms of real time,
    // so work that is ready runs first. With the default step the limit is 2000 × 100 ms, or 200
    // virtual seconds.
    for (int i = 0; i < 2000 && !done; ++i) {
      if (!TurnLoopUntil([&] { return done; }, milliseconds(20))) rig_->timers().Advance(step);
    }
    // A fatal assertion leaves only this helper, not the test that called it, so callers assert on
    // the result they need before reading it.
    ASSERT_TRUE(done);
  }

  // The pointer leads into checks_, which the next call replaces. Use it before calling Check
  // again, or call again for each expectation.
  const DiagnosticCheckView* Check(std::string_view id) {
    checks_ = app_->Checks();
    for (const DiagnosticCheckView& view : checks_) {
      if (view.id == id) return &view;
    }
    return nullptr;
  }

  // The order of the members matters: each is built from those above it, and they are destroyed in
  // reverse, so app_ goes before the bridge, the host and the rig it refers to.
  std::unique_ptr<QueueTestRig> rig_ = std::make_unique<QueueTestRig>();
  Host host_{*rig_};
  testing::ScriptedChannelEnd native_end_{rig_->pair(), kWindowsDiagnosticsChannel};
  DiagnosticsBridge bridge_{rig_->channels(), rig_->timers(), rig_->clock()};
  std::unique_ptr<AppDiagnostics> app_ = std::make_unique<AppDiagnostics>(
      host_, rig_->controller(), bridge_, rig_->timers(), rig_->clock());
  std::vector<DiagnosticCheckView> checks_;

  // The order of the two checks is relied on: the age test changes tunnel_connection as item 0 and
  // kill_switch as item 1.
  Json native_snapshot = {
      {"runtime", {{"presence", "present"}, {"cleanup_eligible", false}, {"protocol", "openvpn"}}},
      {"checks", Json::array({{{"id", "tunnel_connection"}, {"result", "passed"}},
                              {{"id", "kill_switch"}, {"result", "passed"}}})}};
  std::optional<milliseconds> native_delay;
  std::optional<ScriptedAnswer> native_error;
  // Runs inside the native call, which lets a test change the state while a run is waiting for its
  // snapshot.
  std::function<void()> during_native;
  Json local_snapshot = LocalSnapshot();
  int local_calls = 0;
};

TEST_F(AppDiagnosticsTest, AUserDiagnosticCollectsEveryCheckAndTheSnapshotsProtocol) {
  app_->BindDiagnosticSession();
  rig_->Deliver();
  Finish(app_->RunUserDiagnostic());
  EXPECT_EQ(app_->notice(), "Diagnostic terminé. Consultez les résultats ci-dessous.");
  ASSERT_TRUE(app_->result());
  const Json& result = *app_->result();
  // The host's own word is "wireguard", so "openvpn" can only come from the runtime in the native
  // snapshot.
  EXPECT_EQ(result.at("protocol"), "openvpn");
  EXPECT_EQ(result.at("state"), "connected");
  EXPECT_EQ(result.at("runtime").at("presence"), "present");
  EXPECT_EQ(result.at("snapshot").at("kill_switch_requested"), true);
  EXPECT_EQ(result.at("environment").at("os_major"), 11);
  EXPECT_EQ(result.at("windows").at("support").at("collection").at("report"), "ok");
  ASSERT_TRUE(Check("api_reachability"));
  EXPECT_EQ(Check("api_reachability")->result, "passed");
  EXPECT_EQ(Check("api_reachability")->label, "Accès aux services KivoVPN");
  EXPECT_EQ(Check("tunnel_connection")->result, "passed");
  // The native snapshot lists no connectivity check; the run itself adds the line as skipped.
  EXPECT_EQ(Check("connectivity")->result, "skipped");
  EXPECT_EQ(Check("connectivity")->label, "Accès Internet");
  EXPECT_FALSE(app_->user_diagnostic_running());
  EXPECT_EQ(rig_->controller().app_version(), "1.4.2");
}

TEST_F(AppDiagnosticsTest, WindowsBuildsFromTwentyTwoThousandAreElevenTheOneBeforeIsTen) {
  // The two values on either side of the boundary: 22000 is already 11, while 21999 is still 10.
  for (const auto& [build, major] : {std::pair{22000, 11}, std::pair{21999, 10}}) {
    host_.windows_build = build;
    Finish(app_->RunUserDiagnostic());
    ASSERT_TRUE(app_->result()) << build;
    EXPECT_EQ(app_->result()->at("environment").at("os_major"), major) << build;
    EXPECT_EQ(app_->result()->at("environment").at("windows_build"), build) << build;
  }
}

TEST_F(AppDiagnosticsTest, TheNativeSnapshotIsBoundAtNineAndAHalfSeconds) {
  // Each row sets a delay, an error or a wrong answer, and names the presence, code and Windows
  // error expected from it. A row without a service code expects a normal snapshot.
  const struct {
    std::string name;
    std::optional<milliseconds> delay;
    std::optional<ScriptedAnswer> error;
    std::string presence;
    std::optional<std::string> service_code;
    std::optional<int64_t> windows_error;
  } kCases[] = {
      // A slow broker that still answers within the bridge's own polling is taken.
      {"answered at 9 s", milliseconds(9000), std::nullopt, "present", std::nullopt, std::nullopt},
      {"never answered", hours(1), std::nullopt, "unknown", "request_timeout", std::nullopt},
      {"a channel error", std::nullopt,
       ScriptedAnswer::Error("broker_unavailable", "",
                             TypedValue(TypedValueMap{{std::string("win32_error"), int64_t{2}}})),
       "unknown", "broker_unavailable", 2},
      // A snapshot that is no snapshot.
      {"anything else", std::nullopt, ScriptedAnswer::Value(TypedValue(std::string("?"))),
       "unknown", "native_bridge_unavailable", std::nullopt},
  };
  for (const auto& c : kCases) {
    // Both fields are set on every pass, empty ones included, so nothing is carried over from the
    // row before.
    native_delay = c.delay;
    native_error = c.error;
    // Coarser steps save turns: an answer at 9 s is reached in 36 steps of 250 ms instead of 90 of
    // 100 ms.
    Finish(app_->RunUserDiagnostic(), milliseconds(250));
    ASSERT_TRUE(app_->result()) << c.name;
    EXPECT_EQ(app_->result()->at("runtime").at("presence"), c.presence) << c.name;
    const DiagnosticCheckView* service = Check("service_availability");
    // The native snapshot has no service_availability check, so the line appears only when reading
    // the snapshot failed.
    if (!c.service_code) {
      EXPECT_EQ(service, nullptr) << c.name;
      EXPECT_EQ(Check("tunnel_connection")->result, "passed") << c.name;
      continue;
    }
    ASSERT_NE(service, nullptr) << c.name;
    EXPECT_EQ(service->result, "unknown") << c.name;
    EXPECT_EQ(service->code, c.service_code) << c.name;
    EXPECT_EQ(service->label, "Moteur VPN") << c.name;
    // The 2 in the last-but-one row travels from win32_error in the channel error's details to the
    // view.
    EXPECT_EQ(service->windows_error, c.windows_error) << c.name;
    // When the snapshot fails, its checks are still listed, but as "unknown": neither the earlier
    // "passed" nor a failure may be claimed for them.
    EXPECT_EQ(Check("tunnel_connection")->result, "unknown") << c.name;
    EXPECT_EQ(Check("kill_switch")->result, "unknown") << c.name;
  }
}

TEST_F(AppDiagnosticsTest, TheApiProbeReportsTheServicesRefusal) {
  // The fault answers in place of the operation and is good for 100 calls, so a repeated request
  // would meet the same refusal.
  rig_->service().Faults().Add("GET", "/v1/locations",
                               {.status = 503,
                                .body = R"({"error":"service_unavailable"})",
                                .times = 100,
                                .instead_of_operation = true});
  Finish(app_->RunUserDiagnostic());
  const DiagnosticCheckView* api = Check("api_reachability");
  ASSERT_NE(api, nullptr);
  // The service answered, if only with a 503, so the verdict is "failed" and not "unknown", and
  // the status alone decides the label.
  EXPECT_EQ(api->result, "failed");
  EXPECT_EQ(api->label, "Accès aux services KivoVPN");
  EXPECT_EQ(api->http_status, 503);
}

TEST_F(AppDiagnosticsTest, AConnectionCommandDuringTheSnapshotLeavesTheRunIncomplete) {
  // Moving the run id on stands for the connection command. The run that is waiting finds itself
  // outdated and must drop what it collected, leaving neither a result nor a report.
  during_native = [this] { app_->AdvanceRunId(); };
  Finish(app_->RunUserDiagnostic());
  EXPECT_EQ(app_->notice(), kDiagnosticIncomplete);
  EXPECT_FALSE(app_->result());
  EXPECT_FALSE(app_->report());
  EXPECT_FALSE(app_->user_diagnostic_running());
  // A busy core refuses a new run.
  during_native = nullptr;
  host_.busy = true;
  EXPECT_FALSE(app_->CanRunDiagnostic());
}

TEST_F(AppDiagnosticsTest, ARepairIsOfferedForAnEligibleRuntimeAndRecordedByANewRun) {
  // A runtime the native snapshot could not read: no repair is offered.
  native_delay = hours(1);
  Finish(app_->RunUserDiagnostic(), milliseconds(250));
  EXPECT_FALSE(app_->CanRepairDiagnosticCleanup());
  // Called although no repair is offered: the method must refuse by itself, without relying on the
  // page to hide the action.
  RunTask(app_->RepairDiagnosticCleanup());
  EXPECT_EQ(host_.repairs, 0);
  native_delay.reset();

  const NetworkProtectionStatus active{.active = true};
  const NetworkProtectionStatus others{.owned_by_another_user = true};
  // Each row but the first spoils a single answer. The cleanup is confirmed only when every
  // question was answered and none of the answers shows a tunnel or a protection left.
  const struct {
    std::string name;
    std::optional<bool> wireguard_connected;
    std::optional<NetworkProtectionStatus> openvpn_protection;
    bool confirmed;
  } kCases[] = {
      {"everything gone", false, NetworkProtectionStatus{}, true},
      {"a tunnel still up", true, NetworkProtectionStatus{}, false},
      {"a tunnel that did not answer", std::nullopt, NetworkProtectionStatus{}, false},
      {"a protection in force", false, active, false},
      {"another user's protection", false, others, false},
      {"a protection that did not answer", false, std::nullopt, false},
  };
  // From here on the snapshot reports a runtime that may be cleaned up and belongs to this user,
  // which is what makes the repair available.
  native_snapshot["runtime"]["cleanup_eligible"] = true;
  native_snapshot["runtime"]["owned_by_another_user"] = false;
  for (const auto& c : kCases) {
    // Every row starts from a fresh run, since the offer to repair rests on the runtime that the
    // last run read.
    Finish(app_->RunUserDiagnostic());
    ASSERT_TRUE(app_->CanRepairDiagnosticCleanup()) << c.name;
    host_.connected[0] = c.wireguard_connected;
    host_.protection[1] = c.openvpn_protection;
    // Noted before the repair, which must then raise the id by exactly one: the new run that
    // records its outcome.
    const int64_t run = app_->run_id();
    Finish(app_->RepairDiagnosticCleanup(), milliseconds(10));
    // The four questions were asked together.
    ASSERT_EQ(host_.asked_at.size(), 4u) << c.name;
    // Asked one after the other, the last question would come 300 ms after the first.
    EXPECT_EQ(host_.asked_at.front(), host_.asked_at.back()) << c.name;
    EXPECT_EQ(app_->run_id(), run + 1) << c.name;
    ASSERT_TRUE(app_->result()) << c.name;
    const Json& repair = app_->result()->at("repairs").at(0);
    EXPECT_EQ(repair.at("id"), "cleanup") << c.name;
    EXPECT_EQ(repair.at("before"), "failed") << c.name;
    // An unconfirmed repair counts as "failed", but the state after it is only "unknown": a
    // missing answer does not prove that something was left behind.
    EXPECT_EQ(repair.at("after"), c.confirmed ? "passed" : "unknown") << c.name;
    EXPECT_EQ(repair.at("result"), c.confirmed ? "passed" : "failed") << c.name;
    EXPECT_EQ(repair.contains("code"), !c.confirmed) << c.name;
    if (!c.confirmed) {
      EXPECT_EQ(repair.at("code"), "cleanup_failed") << c.name;
    }
    // The answers take 100 ms of virtual time, so a shorter duration would mean the repair did not
    // wait for them.
    EXPECT_GE(repair.at("duration_ms").get<int64_t>(), 100) << c.name;
    EXPECT_EQ(app_->notice(), c.confirmed ? "La déconnexion et le nettoyage sont confirmés."
                                          : "Le nettoyage reste non confirmé.")
        << c.name;
    EXPECT_FALSE(app_->cleanup_repair_running()) << c.name;
    // These are the two answers a row changes; putting them back keeps the next row to its single
    // difference.
    host_.connected[0] = false;
    host_.protection[1] = NetworkProtectionStatus{};
  }

  // The core turned busy by the end of the repair: the check could not run again.
  Finish(app_->RunUserDiagnostic());
  during_native = nullptr;
  bool became_busy = false;
  // Finish cannot be used here, because the host has to turn busy after the repair has begun and
  // before its answers arrive.
  [](QCoro::Task<> task, bool& done) -> QCoro::Task<> {
    co_await std::move(task);
    done = true;
  }(app_->RepairDiagnosticCleanup(), became_busy);
  // The repair is now waiting for its four answers. Advancing 100 ms releases them all, and the
  // run that should follow meets a busy core.
  host_.busy = true;
  rig_->timers().Advance(milliseconds(100));
  ASSERT_TRUE(TurnLoopUntil([&] { return became_busy; }));
  EXPECT_EQ(app_->notice(), kDiagnosticIncomplete);
  // The result from before the repair must not stay on show either, as it describes a state the
  // repair may have changed.
  EXPECT_FALSE(app_->result());
}

TEST_F(AppDiagnosticsTest, TwoExportCallersShareOneCollection) {
  // With a busy core the export has no fresh report to carry, which is the "busy" expected at the
  // end.
  host_.busy = true;
  std::optional<std::string> first;
  std::optional<std::string> second;
  // Starts the task and stores its text when it ends, so both callers can wait at the same time.
  const auto collect = [](QCoro::Task<std::string> task,
                          std::optional<std::string>& into) -> QCoro::Task<> {
    into = co_await std::move(task);
  };
  collect(app_->CollectLocalDiagnosticExport(), first);
  // Asked while the first collection is still under way; the second caller must join it, which the
  // single native call and the equal texts show.
  collect(app_->CollectLocalDiagnosticExport(), second);
  EXPECT_TRUE(app_->complete_diagnostic_collecting());
  rig_->timers().Advance(milliseconds(10));
  ASSERT_TRUE(TurnLoopUntil([&] { return first && second; }));
  EXPECT_EQ(local_calls, 1);
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(app_->complete_diagnostic_collecting());
  // Without a report the export says so, with the bundle.
  if (!app_->report()) {
    const Json exported = Json::parse(*first);
    EXPECT_EQ(exported.at("status"), "not_collected");
    EXPECT_EQ(exported.at("support").at("collection").at("report"), "busy");
  }
}

TEST_F(AppDiagnosticsTest, TheTokenIsGivenOnlyToTheSessionThatBoundTheQueue) {
  app_->BindDiagnosticSession();
  rig_->Deliver();
  ASSERT_EQ(rig_->controller().account_id(), QueueTestRig::kEmail);
  // The report is frozen while the queue is bound to the first session, then sent under another
  // one.
  const FrozenDiagnosticReport report = *rig_->controller().PrepareManualReport(Json::object());
  // Another session of the same account: the provider answers none, which pauses delivery.
  host_.epoch = 2;
  // Sending must fail although the account is the same, since the session's epoch no longer
  // matches the one bound.
  EXPECT_FALSE(RunTask(rig_->controller().SendPreparedReport(report)));
  EXPECT_TRUE(rig_->controller().auth_paused());
  // The mismatch is noticed before the token is touched, so the host was not even asked for it.
  EXPECT_EQ(host_.token_reads, 0);
  // Bound again, the report goes.
  app_->BindDiagnosticSession();
  rig_->Deliver();
  EXPECT_EQ(rig_->controller().receipts().size(), 1u);
  // Binding again is enough to resume the waiting report, and its delivery reads the token once.
  EXPECT_EQ(host_.token_reads, 1);
}

TEST_F(AppDiagnosticsTest, CoreFailuresBecomeIncidentsUserChoicesDoNot) {
  app_->BindDiagnosticSession();
  rig_->Deliver();
  ASSERT_TRUE(RunTask(app_->SetDiagnosticAutomaticConsent(true)));
  // Folds into "update_cancelled", the user's own choice, and so leaves no incident.
  app_->EmitDiagnosticFailure("update_uac_cancelled", "update", "startup", std::nullopt);
  EXPECT_EQ(rig_->controller().incident_count(), 0u);
  // Folds into "update_download_failed", which is a fault and counts as one incident.
  app_->EmitDiagnosticFailure("update_download_timeout", "update", "startup", std::nullopt);
  EXPECT_EQ(rig_->controller().incident_count(), 1u);
  // Signing out: nothing is recorded.
  host_.signing_out = true;
  app_->EmitDiagnosticFailure("tunnel_failure", "restore", "recovery", std::nullopt);
  EXPECT_EQ(rig_->controller().incident_count(), 1u);
  host_.signing_out = false;

  // Moves past the wait before the automatic delivery, so the incident's receipt is in before the
  // timeline is examined.
  rig_->timers().Advance(seconds(2));
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_->controller().receipts().size() == 1; }));
  // The engines' trace events go on the timeline; a failure during a command is its error.
  const std::optional<DiagnosticError> error = app_->ObserveDiagnosticEvent(
      "wireguard", "connection_failed", "handshake_timeout", "connect");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "tunnel");
  // A refused permission is the user's decision: no command error comes back, yet the event still
  // goes on the timeline, as "cancelled".
  EXPECT_FALSE(app_->ObserveDiagnosticEvent("wireguard", "connection_failed", "permission_denied",
                                            "connect"));
  // The area is not one of the two engines, so there is neither an error nor an event.
  EXPECT_FALSE(app_->ObserveDiagnosticEvent("account", "login_failed", "x", "connect"));
  const Json manual = rig_->controller().PrepareManualReport(Json::object())->ToJson();
  // The update failure's, then the two engine events; nothing of the sign-out's.
  ASSERT_EQ(manual.at("events").size(), 3u);
  EXPECT_EQ(manual.at("events")[0].at("stage"), "startup");
  EXPECT_EQ(manual.at("events")[1].at("event"), "error");
  EXPECT_EQ(manual.at("events")[2].at("event"), "cancelled");
}

TEST_F(AppDiagnosticsTest, ACompleteDiagnosticReachesTheServiceWithBothCollections) {
  app_->BindDiagnosticSession();
  rig_->Deliver();
  Finish(app_->RunCompleteDiagnostic());
  EXPECT_EQ(app_->notice(), "Diagnostic complet transmis à l’assistance.");
  EXPECT_FALSE(app_->complete_diagnostic_running());
  EXPECT_FALSE(app_->complete_diagnostic_collecting());
  ASSERT_EQ(rig_->controller().receipts().size(), 1u);
  ASSERT_TRUE(app_->report());
  const Json report = app_->report()->ToJson();
  EXPECT_EQ(report.at("report_type"), "full");
  EXPECT_EQ(report.at("consent").at("mode"), "manual");
  EXPECT_EQ(report.at("protocol"), "openvpn");
  ASSERT_TRUE(app_->support());
  const Json& support = *app_->support();
  // The support bundle sent and the one the page holds must be the same.
  EXPECT_EQ(report.at("windows").at("support"), support);
  EXPECT_EQ(support.at("collection").at("report"), "ok");
  EXPECT_EQ(support.at("collection").at("native").at("status"), "ok") << support.dump();
  EXPECT_EQ(support.at("collection").at("native_log").at("status"), "ok");
  // The native events are moved to the shared timeline; the collection record keeps only how
  // reading the log went.
  EXPECT_FALSE(support.at("collection").at("native_log").contains("events"));
  EXPECT_EQ(support.at("runtime").at("presence"), "present");
  // The event is searched for over the whole timeline, because its place among the other sources'
  // events is not fixed here.
  bool native_event = false;
  for (const Json& event : support.at("timeline")) {
    native_event =
        native_event || (event.at("source") == "native" && event.at("event") == "broker_ready");
  }
  EXPECT_TRUE(native_event) << support.at("timeline").dump();
  const std::vector<DiagnosticDeliveryView> deliveries = app_->Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  // The service's id of the report that was sent.
  EXPECT_EQ(rig_->controller().receipts()[0].client_report_id, app_->report()->report_id());
  // The line shows the id given by the service, while the receipt's client_report_id ties it to
  // the report that was sent.
  EXPECT_EQ(deliveries[0].report_id, rig_->controller().receipts()[0].report_id);
  EXPECT_EQ(deliveries[0].status_text, "Rapport reçu par le serveur.");
}

// A sign-out (purging the account's reports) and a local expiry of the session (keeping them)
// both drop the last run: nothing the page shows may still speak of it.
TEST_F(AppDiagnosticsTest, ASuspensionLeavesNoWordOfTheDroppedRun) {
  for (const bool purge : {true, false}) {
    // Undoes what the purging pass left behind; the queue must also be bound again, as the
    // suspension ended its session.
    host_.signing_out = false;
    app_->BindDiagnosticSession();
    rig_->Deliver();
    Finish(app_->RunCompleteDiagnostic());
    ASSERT_EQ(app_->notice(), "Diagnostic complet transmis à l’assistance.") << purge;
    ASSERT_TRUE(app_->ChecksElapsedMs()) << purge;

    // Only the purging pass is a sign-out; in the other the session just expired, with no sign-out
    // under way.
    host_.signing_out = purge;
    app_->SuspendDiagnostics(purge);
    EXPECT_EQ(app_->notice(), std::nullopt) << purge;
    EXPECT_FALSE(app_->report()) << purge;
    EXPECT_TRUE(app_->Checks().empty()) << purge;
    EXPECT_EQ(app_->ChecksElapsedMs(), std::nullopt) << purge;
    // The export must forget the run as well, or the page would still offer a document about it.
    EXPECT_EQ(Json::parse(app_->LocalExport()).at("status"), "not_collected") << purge;
    // A receipt arriving late speaks of no report any more.
    app_->OnDiagnosticsChanged();
    EXPECT_EQ(app_->notice(), std::nullopt) << purge;
  }
}

// The checks keep the age they were measured with; how long ago that was runs on the injected
// clock until the next run or a suspension.
TEST_F(AppDiagnosticsTest, TheChecksAgeCountsFromTheirMeasurement) {
  // Before the first run there is no measurement to count from, which is different from zero.
  EXPECT_EQ(app_->ChecksElapsedMs(), std::nullopt);
  native_snapshot["checks"][0]["age_ms"] = 1500;
  // A skipped check may still carry an age from the native side, whereas the connectivity line the
  // run adds itself has none.
  native_snapshot["checks"][1]["result"] = "skipped";
  native_snapshot["checks"][1]["age_ms"] = 1500;
  Finish(app_->RunUserDiagnostic());
  const std::optional<int64_t> first = app_->ChecksElapsedMs();
  ASSERT_TRUE(first);
  // Not exactly zero: Finish may have advanced the clock after the measurement while the run was
  // ending.
  EXPECT_GE(*first, 0);
  EXPECT_EQ(Check("tunnel_connection")->age_ms, 1500);
  EXPECT_EQ(Check("api_reachability")->age_ms, 0);
  EXPECT_EQ(Check("connectivity")->age_ms, std::nullopt);

  rig_->timers().Advance(seconds(5));
  // The exact sum holds because the clock is virtual and moves only when a test advances it.
  EXPECT_EQ(app_->ChecksElapsedMs(), *first + 5000);
  // The views still give each check's own age: the page adds the time since.
  EXPECT_EQ(Check("tunnel_connection")->age_ms, 1500);

  // A new run measures afresh.
  Finish(app_->RunUserDiagnostic());
  ASSERT_TRUE(app_->ChecksElapsedMs());
  // Had the count gone on from the first run, it would be at least first + 5000.
  EXPECT_LT(*app_->ChecksElapsedMs(), *first + 5000);
}

TEST_F(AppDiagnosticsTest, WithoutAProfileTheCompleteDiagnosticIsCollectedNotSent) {
  // Without a profile there is no account to send for, so the run must stop after collecting and
  // still leave a full report to export.
  host_.user.reset();
  Finish(app_->RunCompleteDiagnostic());
  EXPECT_EQ(app_->notice(),
            "Diagnostic complet collecté. Connectez-vous à votre compte pour l’envoyer.");
  EXPECT_TRUE(app_->report());
  EXPECT_TRUE(rig_->controller().receipts().empty());
  EXPECT_EQ(Json::parse(app_->LocalExport()).at("report_type"), "full");
}

TEST_F(AppDiagnosticsTest, ALocalCollectionThatFailsIsAnUnavailableRecordInTheBundle) {
  // Each row gives one way the local collection can fail, the status it leaves in the bundle and
  // the Windows error, if there is one. An answer that says it is still pending ends as a timeout,
  // just like no answer.
  const struct {
    std::string name;
    ScriptedAnswer answer;
    std::string status;
    std::optional<int64_t> windows_error;
  } kCases[] = {
      {"never answered", ScriptedAnswer::Late(), "timeout", std::nullopt},
      {"not a snapshot", ScriptedAnswer::Value(TypedValue(std::string("?"))), "rejected",
       std::nullopt},
      {"a channel error",
       ScriptedAnswer::Error("collection_failed", "",
                             TypedValue(TypedValueMap{{std::string("win32_error"), int64_t{5}}})),
       "unavailable", 5},
      {"still pending", Answer(Json{{"schema_version", 1}, {"collection_pending", true}}),
       "timeout", std::nullopt},
  };
  for (const auto& c : kCases) {
    // Replaces only the local collection's script; the snapshot keeps answering normally, so the
    // checks do not depend on this failure.
    native_end_.Script("collectLocalDiagnostics", c.answer);
    Finish(app_->RunUserDiagnostic(), milliseconds(250));
    ASSERT_TRUE(app_->support()) << c.name;
    const Json& collection = app_->support()->at("collection");
    EXPECT_EQ(collection.at("native").at("status"), c.status) << c.name;
    // The key must be absent when no Windows error is known, not present with a null or zero.
    EXPECT_EQ(collection.at("native").contains("win32_error"), c.windows_error.has_value())
        << c.name;
    if (c.windows_error) {
      EXPECT_EQ(collection.at("native").at("win32_error"), *c.windows_error) << c.name;
    }
    // The log travels inside the local collection, so losing the one loses the other, whatever the
    // cause.
    EXPECT_EQ(collection.at("native_log").at("status"), "unavailable") << c.name;
    EXPECT_FALSE(app_->support()->contains("runtime")) << c.name;
    // The run itself still ends with its checks.
    EXPECT_TRUE(app_->result()) << c.name;
    while (auto held = native_end_.TakeHeld("collectLocalDiagnostics")) held->Success(nullptr);
  }
}

}  // namespace
}  // namespace kivovpn::app
