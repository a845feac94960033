// The module's audit: every operation the screens can start, run against a healthy desktop client
// whose channels fail (all at once, or one at a time; from their first call or part-way through)
// in each way a channel can fail, with the account service up or refusing, then 15 virtual
// minutes. Nothing may reach the event loop, no operation flag may stay set, the tunnel is never
// shown disconnected while its protection is retained, and no fire-and-forget entry catches a
// failure other than the ones its operation passes on. Where only the browser's launcher fails
// with the service up, the run must really sign in, connect, lose the tunnel and reconnect.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QThreadPool>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/brand_config.h"
#include "app/account/testing/local_service_client.h"
#include "app/core/pass_on_areas.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/core/tests/healthy_desktop.h"
#include "app/core/tray/app_exit.h"
#include "app/runtime/detach.h"
#include "app/runtime/loop_post.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using A = ScriptedAnswer;

constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";

// The test process's application: an exception that reaches the loop is caught here and counted,
// where Qt would otherwise let it end the process.
class AuditApplication final : public QCoreApplication {
 public:
  AuditApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QCoreApplication::notify(receiver, event);
    } catch (...) {
      ++escaped_;
      return false;
    }
  }
  int escaped() const { return escaped_; }

 private:
  int escaped_ = 0;
};

AuditApplication& RequireAuditApplication() {
  static AuditApplication* application = [] {
    std::set_terminate([] {
      std::fputs("module audit: a failure reached std::terminate\n", stderr);
      std::abort();
    });
    static int argc = 1;
    static char name[] = "kivovpn-module-audit";
    static char* argv[] = {name, nullptr};
    return new AuditApplication(argc, argv);
  }();
  return *application;
}

// How a failing channel answers every call.
enum class Failure { kTriple, kNotImplemented, kMalformed, kNone, kLate };

std::string_view FailureName(Failure failure) {
  switch (failure) {
    case Failure::kTriple:
      return "triple";
    case Failure::kNotImplemented:
      return "not_implemented";
    case Failure::kMalformed:
      return "malformed";
    case Failure::kNone:
      return "none";
    case Failure::kLate:
      return "late";
  }
  return "?";
}

ScriptedAnswer FailingAnswer(Failure failure) {
  switch (failure) {
    case Failure::kTriple:
      return A::Error("audit_failure", "The desktop client failed.",
                      codec::TypedValueMap{{"windowsError", int64_t{5}}});
    case Failure::kNotImplemented:
      return A::NotImplemented();
    case Failure::kMalformed:
      // A shape no method answers with.
      return A::Value(codec::TypedValueList{int64_t{7}, "unexpected"});
    case Failure::kNone:
      return A::None();
    case Failure::kLate:
      return A::Late();
  }
  return A::NotImplemented();
}

// When the failing channels start failing: at their first call, or after some good answers.
enum class Onset { kFromStart, kPartWay };

// Which channels fail: all, or the one named.
constexpr std::string_view kAllChannels = "all";

enum class AccountService { kUp, kRefused };

// The good answers a channel failing part-way gives first. With the service up: the store fails
// once signed in, WireGuard once its tunnel is up and its health asked, OpenVPN once its
// protection is prepared for the renewal; with the service refused, after the start-up. The
// window's launch setting, the update's environment and the browser's first launch go through.
size_t GoodAnswersBeforeFailing(std::string_view channel, AccountService service) {
  const bool up = service == AccountService::kUp;
  if (channel == kSecureStoreChannel) return up ? 30 : 16;
  if (channel == kWireGuardChannel) return up ? 9 : 4;
  if (channel == kOpenVpnChannel) return up ? 6 : 4;
  return 1;
}

struct AuditCase {
  Failure failure;
  std::string_view channel;
  AccountService service;
  Onset onset = Onset::kFromStart;
};

// Only the browser's launcher fails and the service is up: everything else must work for real.
bool IsBaseline(const AuditCase& c) {
  return c.channel == kUrlLauncherChannel && c.service == AccountService::kUp;
}

std::string CaseText(const AuditCase& audit_case) {
  std::string name = std::string(FailureName(audit_case.failure)) + "_" +
                     (audit_case.onset == Onset::kPartWay ? "part_way_" : "") +
                     std::string(audit_case.channel) + "_" +
                     (audit_case.service == AccountService::kUp ? "service_up" : "service_refused");
  for (char& c : name) {
    if (c == '/' || c == '.') c = '_';
  }
  return name;
}

std::string CaseName(const ::testing::TestParamInfo<AuditCase>& info) {
  return CaseText(info.param);
}

// Test listings and failures name the case rather than print its bytes.
void PrintTo(const AuditCase& audit_case, std::ostream* out) { *out << CaseText(audit_case); }

Location AuditLocation() {
  return {.id = "fra-1",
          .city = "Frankfurt",
          .country_code = "DE",
          .display_name = "Frankfurt 1",
          .supported_protocols = {VpnProtocol::kWireGuard, VpnProtocol::kOpenVpn},
          .supported_ip_families = {IpFamily::kIpv4}};
}

// What an operation row may need besides the controller.
struct AuditWorld {
  AppController& controller;
  ExitDialogHost& exit_host;
};

// One operation the screens can start. An invokable row is called through the meta-object, as
// QML calls it; the others run under an area of their own, so a failure they pass on is told
// apart from a fault.
struct Operation {
  std::string_view name;
  // The invokable's signature; empty for an operation without one.
  std::string_view invokable;
  // The operation passes its failures on to its caller by design.
  bool passes_on = false;
  std::function<void(AuditWorld&)> start;
  // How much virtual time passes before the next row starts.
  std::chrono::milliseconds after = std::chrono::seconds(2);
};

QCoro::Task<> Discard(QCoro::Task<bool> task) { static_cast<void>(co_await std::move(task)); }

platform::SecretBytes Secret(std::string_view text) { return {text.begin(), text.end()}; }

// Calls `method` as QML does, with its arguments made at the call (a QArgument only points at
// its value).
template <typename... Values>
std::function<void(AuditWorld&)> Invoke(const char* method, Values... values) {
  return [=](AuditWorld& world) {
    EXPECT_TRUE(QMetaObject::invokeMethod(
        &world.controller, method, Qt::DirectConnection,
        QArgument<Values>(QMetaType::fromType<Values>().name(), values)...))
        << method;
  };
}

std::function<void(AuditWorld&)> Run(std::string_view area,
                                     std::function<QCoro::Task<>(AppController&)> body) {
  return [area, body](AuditWorld& world) { Detach(area, body(world.controller)); };
}

// The exit confirmation as the root runs it on the tray's request, the dialog answered at once.
std::function<void(AuditWorld&)> RequestExit(bool quit) {
  return [quit](AuditWorld& world) {
    Detach(kExitEntryArea, RequestAppExit(world.exit_host, world.controller));
    EXPECT_TRUE(world.exit_host.open());
    world.exit_host.answer(quit);
  };
}

// Every operation of the controller the screens reach, in an order that lets each one find the
// state the one before it made (a sign-in before the account's pages, a connection before the
// location change).
std::vector<Operation> Operations() {
  const QString location_id = QString::fromStdString(AuditLocation().id);
  return {
      {"initialize", "initialize()", false, Invoke("initialize")},
      {"setTheme", "setTheme(kivovpn::app::qml::ThemeMode)", false,
       Invoke("setTheme", qml::ThemeMode::Dark)},
      {"setLanguage", "setLanguage(QString)", false, Invoke("setLanguage", QString("de"))},
      {"setLaunchWithWindows", "setLaunchWithWindows(bool)", false,
       Invoke("setLaunchWithWindows", true)},
      {"setWindowsNotifications", "setWindowsNotifications(bool)", false,
       Invoke("setWindowsNotifications", false)},
      {"setAutoConnectOnLaunch", "setAutoConnectOnLaunch(bool)", false,
       Invoke("setAutoConnectOnLaunch", true)},
      {"setKillSwitch", "setKillSwitch(bool)", false, Invoke("setKillSwitch", true)},
      {"setDnsProtection", "setDnsProtection(bool)", false, Invoke("setDnsProtection", true)},
      {"setWebRtcProtection", "setWebRtcProtection(bool)", false,
       Invoke("setWebRtcProtection", true)},
      {"setAutomaticReconnect", "setAutomaticReconnect(bool)", false,
       Invoke("setAutomaticReconnect", true)},
      {"setProtocolPreference", "setProtocolPreference(kivovpn::app::qml::VpnProtocolPreference)",
       false, Invoke("setProtocolPreference", qml::VpnProtocolPreference::Automatic)},
      // The browser sign-in first (a signed-in user is never sent to the browser), given up for
      // the password.
      {"signInWithBrowser", "signInWithBrowser()", false, Invoke("signInWithBrowser")},
      {"reopenBrowserSignIn", "reopenBrowserSignIn()", false, Invoke("reopenBrowserSignIn")},
      {"cancelBrowserSignIn", "cancelBrowserSignIn()", false, Invoke("cancelBrowserSignIn")},
      {"signIn", "signIn(QString,QString)", false,
       Invoke("signIn", QString(kEmail), QString(kPassword))},
      {"SignIn", "", false,
       Run("audit.SignIn",
           [](AppController& c) { return Discard(c.SignIn(kEmail, Secret(kPassword))); })},
      {"retrySavedSessionVerification", "retrySavedSessionVerification()", false,
       Invoke("retrySavedSessionVerification")},
      {"retryRuntimeVerification", "retryRuntimeVerification()", false,
       Invoke("retryRuntimeVerification")},
      {"refreshLocations", "refreshLocations()", false, Invoke("refreshLocations")},
      {"selectLocation", "selectLocation(QString)", false, Invoke("selectLocation", location_id)},
      {"toggleFavoriteLocation", "toggleFavoriteLocation(QString)", false,
       Invoke("toggleFavoriteLocation", location_id)},
      {"isFavoriteLocation", "isFavoriteLocation(QString)", false,
       [location_id](AuditWorld& world) {
         bool favourite = false;
         EXPECT_TRUE(QMetaObject::invokeMethod(&world.controller, "isFavoriteLocation",
                                               Qt::DirectConnection, Q_RETURN_ARG(bool, favourite),
                                               Q_ARG(QString, location_id)));
       }},
      {"isRecentLocation", "isRecentLocation(QString)", false,
       [location_id](AuditWorld& world) {
         bool recent = false;
         EXPECT_TRUE(QMetaObject::invokeMethod(&world.controller, "isRecentLocation",
                                               Qt::DirectConnection, Q_RETURN_ARG(bool, recent),
                                               Q_ARG(QString, location_id)));
       }},
      {"selectSection", "selectSection(kivovpn::app::qml::AppSection)", false,
       Invoke("selectSection", qml::AppSection::Devices)},
      {"takeSignInPrompt", "takeSignInPrompt()", false,
       [](AuditWorld& world) {
         bool prompt = false;
         EXPECT_TRUE(QMetaObject::invokeMethod(&world.controller, "takeSignInPrompt",
                                               Qt::DirectConnection, Q_RETURN_ARG(bool, prompt)));
       }},
      {"refreshSubscription", "refreshSubscription()", false, Invoke("refreshSubscription")},
      {"refreshDevices", "refreshDevices()", false, Invoke("refreshDevices")},
      {"isCurrentDevice", "isCurrentDevice(QString)", false,
       [](AuditWorld& world) {
         bool current = false;
         EXPECT_TRUE(QMetaObject::invokeMethod(&world.controller, "isCurrentDevice",
                                               Qt::DirectConnection, Q_RETURN_ARG(bool, current),
                                               Q_ARG(QString, QStringLiteral("device-1"))));
       }},
      // The tunnel stays up long enough for the health probe to ask, the desktop client to drop
      // it and the automatic reconnect to bring it back.
      {"quickConnect", "quickConnect()", false, Invoke("quickConnect"), std::chrono::seconds(50)},
      {"connectedDuration", "connectedDuration()", false,
       [](AuditWorld& world) {
         qint64 duration = 0;
         EXPECT_TRUE(QMetaObject::invokeMethod(&world.controller, "connectedDuration",
                                               Qt::DirectConnection,
                                               Q_RETURN_ARG(qint64, duration)));
       }},
      {"retryConnection", "retryConnection()", false, Invoke("retryConnection")},
      {"retryAfterIdentityReset", "retryAfterIdentityReset()", false,
       Invoke("retryAfterIdentityReset")},
      {"renewOpenVpnProfile", "renewOpenVpnProfile()", false, Invoke("renewOpenVpnProfile")},
      {"prepareLocationChange", "prepareLocationChange(QString)", false,
       Invoke("prepareLocationChange", location_id)},
      {"confirmPreparedLocationChange", "confirmPreparedLocationChange()", false,
       Invoke("confirmPreparedLocationChange")},
      {"pollLocationMigrationNow", "pollLocationMigrationNow()", false,
       Invoke("pollLocationMigrationNow")},
      {"revokeDevice", "revokeDevice(QString)", false,
       [](AuditWorld& world) {
         const QString id =
             world.controller.devices().empty()
                 ? QStringLiteral("device-1")
                 : QString::fromStdString(world.controller.devices().front().device_id);
         EXPECT_TRUE(QMetaObject::invokeMethod(&world.controller, "revokeDevice",
                                               Qt::DirectConnection, Q_ARG(QString, id)));
       }},
      // The diagnostics, signed in: the runs, the repair, the export, the consent, and a
      // report's cancellation and retry.
      {"runUserDiagnostic", "runUserDiagnostic()", false, Invoke("runUserDiagnostic")},
      {"runCompleteDiagnostic", "runCompleteDiagnostic()", false, Invoke("runCompleteDiagnostic")},
      {"repairDiagnosticCleanup", "repairDiagnosticCleanup()", false,
       Invoke("repairDiagnosticCleanup")},
      {"collectLocalDiagnosticExport", "collectLocalDiagnosticExport()", false,
       Invoke("collectLocalDiagnosticExport")},
      {"setDiagnosticAutomaticConsent", "setDiagnosticAutomaticConsent(bool)", false,
       Invoke("setDiagnosticAutomaticConsent", true)},
      {"cancelDiagnostic", "cancelDiagnostic(QString)", false,
       Invoke("cancelDiagnostic", QStringLiteral("report-1"))},
      {"retryDiagnostic", "retryDiagnostic(QString)", false,
       Invoke("retryDiagnostic", QStringLiteral("report-1"))},
      {"installPreparedUpdate", "installPreparedUpdate()", false, Invoke("installPreparedUpdate")},
      // The exit confirmation, refused then confirmed (the desktop client's quit ends nothing
      // here); what it passes on is caught under its entry's own area.
      {"requestAppExit(no)", "", false, RequestExit(false)},
      {"requestAppExit(yes)", "", false, RequestExit(true)},
      // Sign-out step 5: a failure of the tunnel steps reaches the caller.
      {"signOut", "signOut()", true, Invoke("signOut")},
      {"SignOut", "", true, Run("audit.SignOut", [](AppController& c) { return c.SignOut(); })},
  };
}

// The areas of the entries that end operations passing their failure on: sign-out (its tunnel
// steps), the saved session's recovery (its last step) and the exit confirmation. Every other
// entry's catch is a fault.
const std::set<std::string, std::less<>> kPassOnAreas = {
    kSignOutEntryArea, kSavedSessionRecoveryEntryArea, kExitEntryArea};

class ModuleAuditTest : public ::testing::TestWithParam<AuditCase> {
 protected:
  static void SetUpTestSuite() {
    RequireAuditApplication();
    ASSERT_EQ(QCoreApplication::instance(), &RequireAuditApplication());
  }

  void SetUp() override {
    ApiClientSettings api{.base_uri = "https://127.0.0.1:9",
                          .builtin_origin = "https://api.kivo.test",
                          .ca_bundle = {}};
    if (GetParam().service == AccountService::kUp) {
      service_.emplace();
      account_service::AccountState& state = service_->service().State();
      state.AddAccount({kEmail, kPassword, "Ada"});
      state.AddLocation({"fra-1", "Frankfurt", "DE", "Frankfurt 1"});
      service_->Start();
      api = service_->ByName();
    }
    // The portal's page, so a browser sign-in really reaches the launcher.
    const BrandConfig brand(BrandHosts{"api.kivo.test", "www.kivo.test"});
    rig_ = std::make_unique<ControllerTestRig>(std::move(api), brand.portal_windows_connect());
    url_launcher_.emplace(rig_->pair, kUrlLauncherChannel);
    desktop_.emplace(*rig_, *url_launcher_);
    exit_host_.emplace(*rig_->controller, rig_->channels, rig_->timers);
    for (ScriptedChannelEnd* end : desktop_->ends()) {
      if (Fails(*end)) {
        desktop_->FailFrom(*end, FailingAnswer(GetParam().failure), GoodAnswers(*end));
      }
    }
    QObject::connect(rig_->controller.get(), &AppController::changed, [this] { CheckShown(); });
  }

  void TearDown() override {
    // Every task ends before the controller goes: the held calls are answered now.
    desktop_->ReleaseHeld();
    SettleLoop();
    exit_host_.reset();
    SettleLoop();
    url_launcher_.reset();
    rig_.reset();
    desktop_.reset();
    // The diagnostics read their trace on the pool's threads: none may still be ending while the
    // leak check runs at exit.
    QThreadPool::globalInstance()->waitForDone();
  }

  std::string_view ChannelName(const ScriptedChannelEnd& end) const {
    if (&end == &rig_->store) return kSecureStoreChannel;
    if (&end == &rig_->wireguard) return kWireGuardChannel;
    if (&end == &rig_->openvpn) return kOpenVpnChannel;
    if (&end == &rig_->window) return kWindowChannel;
    if (&end == &rig_->update) return kUpdateChannel;
    return kUrlLauncherChannel;
  }
  bool Fails(const ScriptedChannelEnd& end) const {
    return GetParam().channel == kAllChannels || GetParam().channel == ChannelName(end);
  }
  size_t GoodAnswers(const ScriptedChannelEnd& end) const {
    return GetParam().onset == Onset::kPartWay
               ? GoodAnswersBeforeFailing(ChannelName(end), GetParam().service)
               : 0;
  }

  // What the screens show must never be a disconnected tunnel whose protection is retained; and
  // what the run reached, for the baseline.
  void CheckShown() {
    const AppController& c = *rig_->controller;
    if (c.vpn_status() == VpnStatus::kDisconnected && c.retained_protection_protocol()) {
      ++disconnected_while_retained_;
    }
    if (c.profile()) signed_in_ = true;
    if (c.vpn_status() == VpnStatus::kConnected) {
      connected_ = true;
      if (blocked_) reconnected_ = true;
    }
    if (c.vpn_status() == VpnStatus::kBlocked) blocked_ = true;
  }

  // Whether the account service's real replies get real time while virtual time passes.
  enum class Replies { kAwaited, kLeftToTimers };

  // Virtual time moves on in steps; late calls are answered every few seconds.
  void Pass(milliseconds span, Replies replies = Replies::kAwaited) {
    constexpr milliseconds kStep{500};
    for (milliseconds passed{0}; passed < span; passed += kStep) {
      rig_->timers.Advance(kStep);
      if (GetParam().service == AccountService::kUp && replies == Replies::kAwaited) {
        TurnLoopUntil([] { return false; }, milliseconds(5));
      }
      if (GetParam().failure == Failure::kLate && (passed.count() / kStep.count()) % 6 == 5) {
        desktop_->ReleaseHeld();
      }
    }
  }

  bool Traced(std::string_view prefix) const {
    for (const std::string& event : trace_.events()) {
      if (event.starts_with(prefix)) return true;
    }
    return false;
  }

  RecordedTrace trace_;
  std::optional<LocalServiceForClient> service_;
  std::unique_ptr<ControllerTestRig> rig_;
  // The browser's launcher, which the rig leaves without an end.
  std::optional<ScriptedChannelEnd> url_launcher_;
  std::optional<HealthyDesktop> desktop_;
  std::optional<ExitDialogHost> exit_host_;
  int disconnected_while_retained_ = 0;
  bool signed_in_ = false;
  bool connected_ = false;
  bool blocked_ = false;
  // Connected again after the lost tunnel's protection was kept.
  bool reconnected_ = false;
};

// The table holds every invokable and public slot the controller offers: one added later fails
// here until the audit runs it too.
TEST(ModuleAuditTable, CoversEveryInvokableAndSlot) {
  std::set<std::string> listed;
  for (const Operation& operation : Operations()) {
    if (!operation.invokable.empty()) listed.emplace(operation.invokable);
  }
  const QMetaObject& meta = AppController::staticMetaObject;
  std::vector<std::string> missing;
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    const QMetaMethod method = meta.method(i);
    const bool callable =
        method.methodType() == QMetaMethod::Method ||
        (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Public);
    if (!callable) continue;
    const std::string signature = method.methodSignature().toStdString();
    if (!listed.contains(signature)) missing.push_back(signature);
    listed.erase(signature);
  }
  EXPECT_EQ(missing, std::vector<std::string>{}) << "invokables or slots the audit does not run";
  EXPECT_EQ(listed, std::set<std::string>{})
      << "rows naming no invokable or slot of the controller";
}

// The hook the audit relies on sees what reaches the loop: a job posted to the loop that throws
// is counted.
TEST(ModuleAuditHooks, AnExceptionFromAPostedJobReachesTheNotifyHook) {
  AuditApplication& application = RequireAuditApplication();
  const int escaped_before = application.escaped();
  PostToLoop([] { throw std::runtime_error("thrown on the loop"); });
  EXPECT_TRUE(TurnLoopUntil([&] { return application.escaped() > escaped_before; }));
  EXPECT_EQ(application.escaped(), escaped_before + 1);
  EXPECT_EQ(PendingLoopPosts(), 0);
}

TEST_P(ModuleAuditTest, NothingReachesTheLoopAndNoFlagStaysSet) {
  AuditApplication& application = RequireAuditApplication();
  const int escaped_before = application.escaped();
  AppController& c = *rig_->controller;
  AuditWorld world{c, *exit_host_};
  std::set<std::string, std::less<>> pass_on_areas = kPassOnAreas;
  for (const Operation& operation : Operations()) {
    if (operation.passes_on) pass_on_areas.emplace("audit." + std::string(operation.name));
    operation.start(world);
    Pass(operation.after);
  }
  // The rest of the 15 minutes: schedules, retries and time-outs run out.
  Pass(std::chrono::minutes(15), Replies::kLeftToTimers);
  // A health probe the last steps started may still wait for its answer, which only the loop
  // delivers; no virtual time passes meanwhile, so no new one starts. One that never ends fails.
  desktop_->ReleaseHeld();
  TurnLoopUntil([&] { return !c.health_probe_running(); });

  EXPECT_EQ(application.escaped(), escaped_before) << "an exception reached the event loop";
  EXPECT_FALSE(c.IsBusy());
  EXPECT_FALSE(c.isSigningOut());
  EXPECT_FALSE(c.isSigningIn());
  EXPECT_EQ(c.browser_sign_in_status(), BrowserSignInStatus::kIdle);
  EXPECT_FALSE(c.isRecoveringSavedSession());
  EXPECT_FALSE(c.revoking_device_id().has_value());
  EXPECT_FALSE(c.isRevokingCurrentDevice());
  EXPECT_FALSE(c.automaticReconnectRunning());
  EXPECT_FALSE(c.health_probe_running());
  EXPECT_FALSE(c.runtimeVerificationRunning());
  EXPECT_FALSE(c.isLoadingDevices());
  EXPECT_FALSE(c.isLoadingSubscription());
  EXPECT_FALSE(exit_host_->open());
  CheckShown();
  EXPECT_EQ(disconnected_while_retained_, 0)
      << "shown disconnected while a protocol's protection was retained";

  // The failing channel was asked past its good answers: the failure was met. When all fail,
  // those the run still reaches depend on how the others failed: at least one.
  size_t failing_reached = 0;
  for (ScriptedChannelEnd* end : desktop_->ends()) {
    if (!Fails(*end)) continue;
    const bool reached = end->calls().size() > GoodAnswers(*end);
    if (reached) ++failing_reached;
    if (GetParam().channel != kAllChannels) {
      EXPECT_TRUE(reached) << ChannelName(*end) << " never reached its failure";
    }
  }
  EXPECT_GT(failing_reached, 0u) << "no failing channel reached its failure";

  if (IsBaseline(GetParam())) {
    EXPECT_TRUE(c.initialized());
    EXPECT_TRUE(signed_in_) << "never signed in";
    EXPECT_TRUE(connected_) << "never connected";
    EXPECT_GT(desktop_->health_questions(), 1) << "the health probe hardly asked";
    EXPECT_TRUE(desktop_->tunnel_dropped());
    EXPECT_TRUE(blocked_) << "the lost tunnel's kill switch was not kept";
    EXPECT_TRUE(Traced("reconnect scheduled")) << "no automatic reconnect scheduled";
    EXPECT_TRUE(Traced("reconnect attempt_started")) << "no automatic reconnect ran";
    EXPECT_FALSE(rig_->wireguard.ArgumentsOf("reconnect").empty());
    EXPECT_TRUE(reconnected_) << "not connected again after the loss";
  }

  std::vector<std::string> caught;
  for (const std::string& event : trace_.events()) {
    const std::string area = event.substr(0, event.find(' '));
    const bool qml_catch = event.find(" qml_call_failed") != std::string::npos;
    const bool entry_catch = qml_catch || event.find(" detached_failed") != std::string::npos ||
                             event.find(" timer_callback_failed") != std::string::npos ||
                             event.find(" signal_handler_failed") != std::string::npos ||
                             event.find(" incoming_call_failed") != std::string::npos;
    const bool passed_on = (qml_catch || event.find(" detached_failed") != std::string::npos) &&
                           pass_on_areas.contains(area);
    if (entry_catch && !passed_on) caught.push_back(event);
  }
  EXPECT_EQ(caught, std::vector<std::string>{}) << "failures caught at an entry";
}

std::vector<AuditCase> AuditCases() {
  const std::string_view channels[] = {kAllChannels,       kSecureStoreChannel, kWireGuardChannel,
                                       kOpenVpnChannel,    kWindowChannel,      kUpdateChannel,
                                       kUrlLauncherChannel};
  std::vector<AuditCase> cases;
  for (AccountService service : {AccountService::kUp, AccountService::kRefused}) {
    for (Failure failure : {Failure::kTriple, Failure::kNotImplemented, Failure::kMalformed,
                            Failure::kNone, Failure::kLate}) {
      for (std::string_view channel : channels) {
        cases.push_back({failure, channel, service, Onset::kFromStart});
        cases.push_back({failure, channel, service, Onset::kPartWay});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ChannelsFailing, ModuleAuditTest, ::testing::ValuesIn(AuditCases()),
                         CaseName);

}  // namespace
}  // namespace kivovpn::app::testing
