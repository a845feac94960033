#include "windows/runner/engine/public/url_launcher_plugin.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/engine/plugins/url_launcher.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::engine {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// Stands in for the browser: Qt hands it the addresses it would open.
class RecordingBrowser : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> opened;
 public Q_SLOTS:
  void Open(const QUrl& url) { opened.push_back(url); }
};

TEST(LaunchableUrl, OnlyAbsoluteHttpAndHttpsAddressesWithAHost) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"https://account.kivovpn.example/v1/auth/browser?state=a%20b", true},
      {"http://127.0.0.1:8080/callback", true},
      {"HTTPS://Example.org/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:network", false},
      {"mailto:help@kivovpn.example", false},
      {"ftp://example.org/", false},
      {"//example.org/path", false},
      {"/relative/path", false},
      {"https://", false},
      {"https:///only-path", false},
      {"https://exa mple.org/", false},
      {"", false},
      {"https://example.org/" + std::string(kMaxLaunchUrlBytes, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LaunchableUrl(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(UrlLauncherPlugin, OpensAllowedAddressesAndRefusesTheRest) {
  if (!testing::RequireTestApplication()) return;
  RecordingBrowser browser;
  QDesktopServices::setUrlHandler("https", &browser, "Open");
  QDesktopServices::setUrlHandler("file", &browser, "Open");
  MessengerPair messenger;
  PluginRegistrar registrar(kUrlLauncherPluginName, messenger.host());
  RegisterUrlLauncherPlugin(registrar);
  MethodChannel app(kUrlLauncherChannelName, messenger.app());
  const auto call = [&](std::string_view method, TypedValue arguments) {
    std::optional<MethodResponse> got;
    app.InvokeMethod(method, std::move(arguments),
                     [&](MethodResponse response) { got = std::move(response); });
    return got.value_or(MethodResponse());
  };

  const MethodResponse opened =
      call("launch", TypedValueMap{{"url", "https://account.kivovpn.example/sign-in?x=1"}});
  EXPECT_EQ(opened.kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(opened.value, TypedValue(true));
  ASSERT_EQ(browser.opened.size(), 1u);
  EXPECT_EQ(browser.opened[0], QUrl("https://account.kivovpn.example/sign-in?x=1"));

  for (const TypedValue& arguments :
       {TypedValue(TypedValueMap{{"url", "file:///etc/passwd"}}), TypedValue(),
        TypedValue(TypedValueMap{{"url", int32_t{1}}})}) {
    const MethodResponse refused = call("launch", arguments);
    EXPECT_EQ(refused.kind, MethodResponse::Kind::kError);
    EXPECT_EQ(refused.error.code, "invalid_argument");
  }
  EXPECT_EQ(browser.opened.size(), 1u);  // the file address never reached Qt
  EXPECT_EQ(call("canLaunch", TypedValue()).kind, MethodResponse::Kind::kNotImplemented);
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("file");
}

}  // namespace
}  // namespace kivovpn::engine

#include "url_launcher_plugin_test.moc"
