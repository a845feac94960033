// The browser sign-in's road through the local account service's portal: the engine's URL
// launcher hands the authorization URI to a browser stand-in (libcurl on its own thread, following
// the portal's 302 from https to the attempt's real loopback server), the attempt takes the code,
// and the account client exchanges it, the service checking the PKCE proof, for a session that
// works.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/account/api_client.h"
#include "app/account/api_exception.h"
#include "app/account/brand_config.h"
#include "app/account/browser_auth.h"
#include "app/account/browser_auth_page.h"
#include "app/account/browser_launcher.h"
#include "app/account/testing/local_service_client.h"
#include "app/account/testing/portal_browser.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "tools/account-service/account_service.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/plugin_registrar.h"
#include "windows/runner/engine/public/url_launcher_plugin.h"

namespace kivovpn::app {
namespace {

using account_service::AccountService;
using account_service::PortalDecision;
using testing::BrowserVisit;
using testing::RunTask;
using testing::TurnLoopUntil;

// A name on the service's certificate, standing for the web-app host.
constexpr char kPortalHost[] = "api.kivo.test";

std::string Text(const platform::SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }

class BrowserSignInTest : public ::testing::Test {
 protected:
  BrowserSignInTest() {
    testing::RequireCoreApplication();
    service_.State().AddAccount({"ada@kivo.test", "correct horse", "Ada"});
    local_.Start();
    api_ = std::make_unique<ApiClient>(local_.ByName(), client_, timers_, clock_);
    engine::RegisterUrlLauncherPlugin(registrar_, [this](const std::vector<std::string>& argv) {
      // The desktop's opener gets the address last; the browser opens it on its own thread.
      visit_ = std::async(std::launch::async, testing::VisitAsBrowser, argv.back(), kPortalHost,
                          service_.Port(), service_.AuthorityPem());
      return true;
    });
  }

  // The attempt's URI opened through the launcher; the browser's visit once it ended.
  BrowserVisit OpenPortal(const BrowserAuthAttempt& attempt) {
    const BrandConfig brand(BrandHosts{kPortalHost, "www.kivo.test"});
    const platform::SecretBytes uri = attempt.AuthorizationUri(brand.portal_windows_connect());
    EXPECT_TRUE(RunTask(BrowserLauncher(client_).Launch(Text(uri))));
    EXPECT_TRUE(TurnLoopUntil([&] {
      return visit_.valid() &&
             visit_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return visit_.get();
  }

  testing::LocalServiceForClient local_;
  AccountService& service_ = local_.service();
  testing::VirtualClock clock_;
  testing::VirtualTimerService timers_{clock_};
  BrowserAuth auth_{timers_, clock_};
  engine::MessengerPair pair_;
  engine::PluginRegistrar registrar_{engine::kUrlLauncherPluginName, pair_.host()};
  ChannelClient client_{pair_.app()};
  std::future<BrowserVisit> visit_;
  std::unique_ptr<ApiClient> api_;
};

TEST_F(BrowserSignInTest, AnAllowedSignInEndsWithASessionThatWorks) {
  service_.State().SetPortal("ada@kivo.test", PortalDecision::kAllow);
  const std::unique_ptr<BrowserAuthAttempt> attempt = auth_.Start();
  const BrowserVisit visit = OpenPortal(*attempt);
  EXPECT_EQ(visit.curl_code, 0);
  EXPECT_EQ(visit.redirects, 1);
  EXPECT_EQ(visit.status, 200);
  EXPECT_TRUE(visit.last_url.starts_with(attempt->redirect_uri() + "?state=")) << visit.last_url;
  EXPECT_EQ(visit.body,
            BrowserAuthPage(DefaultBrowserAuthPageTexts(), BrowserAuthPageKind::kReceived));

  const platform::SecretBytes code = RunTask(attempt->Result());
  const AuthSession session = RunTask(
      api_->ExchangeWindowsBrowserCode(code, attempt->code_verifier(), attempt->redirect_uri()));
  EXPECT_EQ(RunTask(api_->Me(session.access_token)).email, "ada@kivo.test");

  // The code is spent.
  try {
    RunTask(
        api_->ExchangeWindowsBrowserCode(code, attempt->code_verifier(), attempt->redirect_uri()));
    ADD_FAILURE() << "a spent code gave a session";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.error_code(), "desktop_auth_invalid_grant");
  }
}

TEST_F(BrowserSignInTest, ADenialInThePortalEndsTheAttempt) {
  service_.State().SetPortal("ada@kivo.test", PortalDecision::kDeny);
  const std::unique_ptr<BrowserAuthAttempt> attempt = auth_.Start();
  const BrowserVisit visit = OpenPortal(*attempt);
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.body,
            BrowserAuthPage(DefaultBrowserAuthPageTexts(), BrowserAuthPageKind::kDenied));
  try {
    RunTask(attempt->Result());
    ADD_FAILURE() << "a denied sign-in gave a code";
  } catch (const BrowserAuthException& e) {
    EXPECT_EQ(e.code(), kBrowserAuthDenied);
  }
}

}  // namespace
}  // namespace kivovpn::app
