// The browser sign-in through the controller: the engine's real URL-launcher plug-in on the
// messenger hands the portal address to a browser stand-in that follows the local account
// service's portal back to the attempt's loopback server; the code is exchanged with the PKCE
// proof and the session checked, in virtual time for the 10 s and 600 s limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/brand_config.h"
#include "app/account/testing/local_service_client.h"
#include "app/account/testing/loopback_browser.h"
#include "app/account/testing/portal_browser.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"
#include "tools/account-service/desktop_auth.h"
#include "windows/runner/engine/public/plugin_registrar.h"
#include "windows/runner/engine/public/url_launcher_plugin.h"

namespace kivovpn::app::testing {
namespace {

using account_service::PortalDecision;
using account_service::RouteFault;
using ::testing::HasSubstr;
using A = ScriptedAnswer;
using Status = BrowserSignInStatus;

constexpr char kEmail[] = "ada@kivo.test";
// A name on the service's certificate, standing for the web-app host.
constexpr char kPortalHost[] = "api.kivo.test";
constexpr char kLaunchFailedText[] =
    "Le navigateur n’a pas pu être ouvert. Vérifiez votre navigateur par défaut puis réessayez.";

// Copies the outcome of `task` to where the test can look once the coroutine has ended. The
// optional stays empty until the task returns, so a sign-in that is still running, or that threw,
// differs from one that returned false.
QCoro::Task<> Into(QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> result) {
  *result = co_await std::move(task);
}

// Arguments that are not a map, a missing field and a field that is not text all give an empty
// string, so a caller cannot tell them from an empty text.
std::string FieldOf(const codec::TypedValue& arguments, const char* name) {
  const codec::TypedValueMap* map = arguments.AsMap();
  if (map == nullptr) return {};
  const auto field = map->find(codec::TypedValue(name));
  if (field == map->end() || field->second.AsString() == nullptr) return {};
  return *field->second.AsString();
}

// What the desktop's opener does with the address.
enum class Opener { kBrowser, kNothing, kDecline };

// The fixture joins the ends of one sign-in: Start() runs the controller's coroutine, the launcher
// plug-in passes the address to the opener, the opener may send a browser on another thread, and
// the token that comes back lands in `stored_` through the scripted store. Set `opener_` and the
// portal's decision before Start(), since the launch can follow at once.
class BrowserSignInControllerTest : public ::testing::Test {
 protected:
  BrowserSignInControllerTest() {
    RequireCoreApplication();
    local_.service().State().AddAccount({kEmail, "correct horse", "Ada"});
    local_.Start();
    const BrandConfig brand(BrandHosts{kPortalHost, "www.kivo.test"});
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName(), brand.portal_windows_connect());
    // The store keeps its values in `stored_`, so a test sees what the controller saved. A key
    // that was never written reads as null, so a fresh fixture has no saved token.
    rig_->store.Script("write", A::Computed([this](const codec::TypedValue& arguments) {
                         stored_[FieldOf(arguments, "key")] = FieldOf(arguments, "value");
                         return A::Value(nullptr);
                       }));
    rig_->store.Script("read", A::Computed([this](const codec::TypedValue& arguments) {
                         const auto found = stored_.find(FieldOf(arguments, "key"));
                         return found == stored_.end() ? A::Value(nullptr)
                                                       : A::Value(found->second);
                       }));
    rig_->wireguard.Script("prepareIdentityForAccount", A::Value(nullptr));
    rig_->window.Script("show", A::Value(nullptr));
    // The signal can come without a change of status, so equal neighbours are recorded once. The
    // first signal is recorded whatever its status, as the list starts empty.
    QObject::connect(rig_->controller.get(), &AppController::changed, [this] {
      const Status status = rig_->controller->browser_sign_in_status();
      if (statuses_.empty() || statuses_.back() != status) statuses_.push_back(status);
    });
  }
  ~BrowserSignInControllerTest() override {
    // The visit talks to the attempt's loopback server, so it must end before the rig goes. The
    // future is invalid when no browser was sent or when a test took the result with get(), and
    // waiting on it then would be undefined.
    if (visit_.valid()) visit_.wait();
    // The plug-in lives on the rig's messenger: it goes first.
    registrar_.reset();
    // The controller goes while `stored_` and `statuses_` still exist. Left to the members'
    // reverse order of destruction, those two would go first, and the lambdas set in the
    // constructor write to them through `this`.
    rig_.reset();
  }

  // The real plug-in; `opener_` decides what the desktop does with the address.
  void UseLauncherPlugin() {
    registrar_ = std::make_unique<engine::PluginRegistrar>(engine::kUrlLauncherPluginName,
                                                           rig_->pair.host());
    // The return value is the desktop's answer: false for a refusal, true once the address is
    // taken. With kNothing the launch succeeds but nobody visits, so the attempt stays waiting
    // until it is cancelled or times out.
    engine::RegisterUrlLauncherPlugin(*registrar_, [this](const std::vector<std::string>& argv) {
      ++launches_;
      if (opener_ == Opener::kDecline) return false;
      if (opener_ == Opener::kBrowser) {
        // The visit has its own thread because the opener must return before the controller can go
        // on and answer the loopback request. Assigning to `visit_` while it holds an unfinished
        // visit would block, as a future from std::async waits for its task.
        visit_ = std::async(std::launch::async, VisitAsBrowser, argv.back(), kPortalHost,
                            local_.service().Port(), local_.service().AuthorityPem());
      }
      return true;
    });
  }
  void Start() {
    result_ = std::make_shared<std::optional<bool>>();
    running_.emplace(Into(controller().SignInWithBrowser(), result_));
  }
  bool Finish() { return running_->Finish() && result_->has_value(); }
  void WaitForBrowser() {
    ASSERT_TRUE(TurnLoopUntil(
        [&] { return controller().browser_sign_in_status() == Status::kWaitingForBrowser; }));
  }
  // Nobody answers on the attempt's port any more.
  static bool PortClosed(uint16_t port) { return !LoopbackBrowser(port).Open().has_value(); }

  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }

  RecordedTrace trace_;
  LocalServiceForClient local_;
  std::unique_ptr<ControllerTestRig> rig_;
  std::unique_ptr<engine::PluginRegistrar> registrar_;
  Opener opener_ = Opener::kBrowser;
  int launches_ = 0;
  std::future<BrowserVisit> visit_;
  std::map<std::string, std::string> stored_;
  std::vector<Status> statuses_;
  std::shared_ptr<std::optional<bool>> result_;
  std::optional<Started> running_;
};

TEST_F(BrowserSignInControllerTest, PortalLoopbackExchangeAndProfileSignIn) {
  local_.service().State().SetPortal(kEmail, PortalDecision::kAllow);
  UseLauncherPlugin();
  Start();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(*result_, true);

  ASSERT_TRUE(controller().profile().has_value());
  EXPECT_EQ(controller().profile()->email, kEmail);
  EXPECT_THAT(statuses_, ::testing::ElementsAre(Status::kIdle, Status::kOpeningBrowser,
                                                Status::kWaitingForBrowser,
                                                Status::kCompletingSignIn, Status::kIdle));
  EXPECT_EQ(controller().browser_sign_in_status(), Status::kIdle);
  EXPECT_FALSE(controller().browser_sign_in_message().has_value());
  EXPECT_EQ(rig_->window.ArgumentsOf("show").size(), 1u);
  EXPECT_EQ(peer().browser_attempt(), nullptr);
  const BrowserVisit visit = visit_.get();
  EXPECT_EQ(visit.status, 200);
  // Seventeen characters cover the scheme with its slashes, a nine-character loopback host and the
  // colon (7 + 9 + 1). std::stoi stops at the first non-digit, so a path after the port does no
  // harm.
  const uint16_t port = static_cast<uint16_t>(std::stoi(visit.last_url.substr(17)));
  EXPECT_TRUE(PortClosed(port));
  // The stored token is the service's session, and no trace holds it.
  ASSERT_TRUE(stored_.contains("access_token"));
  const std::string token = stored_.at("access_token");
  const platform::SecretBytes secret(token.begin(), token.end());
  EXPECT_EQ(RunTask(peer().api().Me(secret)).email, kEmail);
  for (const std::string& event : trace_.events())
    EXPECT_THAT(event, ::testing::Not(HasSubstr(token)));
}

TEST_F(BrowserSignInControllerTest, FailuresEndIdleWithTheirTextInTheDialog) {
  struct Case {
    const char* name;
    PortalDecision decision;
    Opener opener;
    std::optional<RouteFault> exchange_fault;
    std::string text;
  };
  RouteFault replayed{.status = 400, .body = R"({"error":"desktop_auth_invalid_grant"})"};
  replayed.instead_of_operation = true;
  const Case cases[] = {
      {"denied", PortalDecision::kDeny, Opener::kBrowser, std::nullopt,
       "La connexion a été annulée dans le navigateur."},
      {"launcher declined", PortalDecision::kAllow, Opener::kDecline, std::nullopt,
       kLaunchFailedText},
      {"replayed code", PortalDecision::kAllow, Opener::kBrowser, replayed,
       "Cette demande de connexion a expiré ou a déjà été utilisée. Recommencez depuis KivoVPN."},
  };
  UseLauncherPlugin();
  // The cases share one controller and one service, so each also shows that the failure before it
  // left nothing that stops a new attempt. Nothing clears the faults between them; the only case
  // that adds one stands last, where it cannot reach another.
  for (const Case& c : cases) {
    local_.service().State().SetPortal(kEmail, c.decision);
    opener_ = c.opener;
    if (c.exchange_fault) {
      local_.service().Faults().Add("POST", "/v1/auth/desktop/token", *c.exchange_fault);
    }
    Start();
    ASSERT_TRUE(Finish()) << c.name;
    // After the declined launch the future is still the one from the case before; wait() can be
    // repeated and then returns at once.
    if (visit_.valid()) visit_.wait();
    EXPECT_EQ(*result_, false) << c.name;
    EXPECT_EQ(controller().browser_sign_in_message(), c.text) << c.name;
    EXPECT_EQ(controller().message(), c.text) << c.name;
    EXPECT_EQ(controller().browser_sign_in_status(), Status::kIdle) << c.name;
    EXPECT_EQ(peer().browser_attempt(), nullptr) << c.name;
    EXPECT_FALSE(controller().profile().has_value()) << c.name;
    EXPECT_FALSE(stored_.contains("access_token")) << c.name;
  }
}

TEST_F(BrowserSignInControllerTest, ACancelWhileWaitingEndsSilentlyAndClosesThePort) {
  opener_ = Opener::kNothing;
  UseLauncherPlugin();
  Start();
  WaitForBrowser();
  // The port is read before the cancel, since the attempt object is gone once the sign-in has
  // ended.
  const uint16_t port = peer().browser_attempt()->port();
  controller().CancelBrowserSignIn();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(*result_, false);
  EXPECT_FALSE(controller().message().has_value());
  EXPECT_FALSE(controller().browser_sign_in_message().has_value());
  EXPECT_EQ(controller().browser_sign_in_status(), Status::kIdle);
  EXPECT_TRUE(PortClosed(port));
  EXPECT_FALSE(controller().isSigningIn());
}

TEST_F(BrowserSignInControllerTest, NoCallbackWithin600SecondsTimesOut) {
  opener_ = Opener::kNothing;
  UseLauncherPlugin();
  Start();
  WaitForBrowser();
  // 599 s must leave the attempt running and one more second, 600 in all, must end it. The clock
  // moves only once the browser is awaited, when the launcher has already answered, so its 10 s
  // limit plays no part.
  rig_->timers.Advance(std::chrono::seconds(599));
  EXPECT_FALSE(running_->done());
  rig_->timers.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Finish());
  EXPECT_EQ(*result_, false);
  EXPECT_EQ(controller().browser_sign_in_message(),
            "La demande de connexion a expiré. Ouvrez à nouveau le navigateur depuis KivoVPN.");
}

// A launcher that never answers fails after 10 s; opening again while waiting shows the failure
// in the dialog, and a later success clears it.
TEST_F(BrowserSignInControllerTest, ASilentLauncherAndTheReopen) {
  // This scripted end takes the plug-in's place on the launcher channel, so UseLauncherPlugin() is
  // not called here.
  ScriptedChannelEnd silent(rig_->pair, kUrlLauncherChannel);
  silent.Script("launch", A::Late());
  Start();
  // The call must have arrived before the clock moves; advancing earlier could spend the 10 s
  // before the limit has begun to count.
  ASSERT_TRUE(TurnLoopUntil([&] { return silent.HeldCount() == 1; }));
  rig_->timers.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Finish());
  EXPECT_EQ(*result_, false);
  EXPECT_EQ(controller().browser_sign_in_message(), kLaunchFailedText);
  silent.TakeHeld("launch").reset();

  silent.Script("launch", A::Value(true));
  Start();
  WaitForBrowser();
  EXPECT_FALSE(controller().browser_sign_in_message().has_value());
  silent.Script("launch", A::Error("invalid_argument", "not an address"));
  // A failed reopening returns false and shows its text but does not end the attempt, which goes
  // on waiting for the page opened first.
  EXPECT_FALSE(RunTask(controller().ReopenBrowserSignIn()));
  EXPECT_EQ(controller().browser_sign_in_message(), kLaunchFailedText);
  EXPECT_EQ(controller().browser_sign_in_status(), Status::kWaitingForBrowser);
  silent.Script("launch", A::Value(true));
  EXPECT_TRUE(RunTask(controller().ReopenBrowserSignIn()));
  EXPECT_FALSE(controller().browser_sign_in_message().has_value());
  controller().CancelBrowserSignIn();
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(RunTask(controller().ReopenBrowserSignIn()));
}

TEST_F(BrowserSignInControllerTest, TheResultPageSpeaksTheChosenLanguage) {
  local_.service().State().SetPortal(kEmail, PortalDecision::kAllow);
  RunTask(controller().SetLanguage(AppLanguage::kArabic));
  UseLauncherPlugin();
  Start();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(*result_, true);
  const BrowserVisit visit = visit_.get();
  EXPECT_THAT(visit.body, HasSubstr("dir=\"rtl\""));
  // The closing quote is left out, so a tag with a region after ar matches as well.
  EXPECT_THAT(visit.body, HasSubstr("lang=\"ar"));
}

}  // namespace
}  // namespace kivovpn::app::testing
