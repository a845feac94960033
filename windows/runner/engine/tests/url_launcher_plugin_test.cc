/*
 * Checks which addresses the url launcher agrees to open and what it answers on its channel. The
 * first test gives LaunchableUrl a table of texts. The others register the plugin on the host side
 * of a MessengerPair and call it through a MethodChannel on the app side. An accepted address goes
 * on as a command line to the function given at registration, if there is one, and the answer
 * returns as a MethodResponse.
 */
#include "windows/runner/engine/public/url_launcher_plugin.h"

#include <gtest/gtest.h>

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

// The last row is well formed and fails on length alone: its 20-byte prefix comes on top of
// kMaxLaunchUrlBytes letters, so it is 20 bytes too long.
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

TEST(UrlLauncherPlugin, HandsCheckedAddressesToTheOpenerAndRefusesTheRest) {
  if (!testing::RequireTestApplication()) return;
  MessengerPair messenger;
  PluginRegistrar registrar(kUrlLauncherPluginName, messenger.host());
  // Stands in for the host's launcher: the command lines it would start.
  std::vector<std::vector<std::string>> started;
  bool starts = true;
  // Captures by reference, so the test can change `starts` later without registering the plugin
  // again.
  RegisterUrlLauncherPlugin(registrar, [&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return starts;
  });
  MethodChannel app(kUrlLauncherChannelName, messenger.app());
  // The result is read straight after InvokeMethod, so this relies on the reply arriving within
  // the call. Without a reply a default MethodResponse is returned.
  const auto call = [&](std::string_view method, TypedValue arguments) {
    std::optional<MethodResponse> got;
    app.InvokeMethod(method, std::move(arguments),
                     [&](MethodResponse response) { got = std::move(response); });
    return got.value_or(MethodResponse());
  };
  const auto launch = [&](const std::string& url) {
    return call("launch", TypedValueMap{{"url", url}});
  };

  // The query holds an ampersand and an escaped space, to show that the address stays one argument
  // and is not decoded on the way.
  const std::string sign_in = "https://account.kivovpn.example/sign-in?x=1&state=a%20b";
  const MethodResponse opened = launch(sign_in);
  EXPECT_EQ(opened.kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(opened.value, TypedValue(true));
  // The longest address accepted reaches the opener whole.
  const std::string longest =
      "http://example.org/" + std::string(kMaxLaunchUrlBytes - 19, 'a');
  // The prefix has 19 bytes, so the text is exactly kMaxLaunchUrlBytes long. One more letter is
  // refused below.
  EXPECT_EQ(launch(longest).value, TypedValue(true));
  const std::vector<std::vector<std::string>> expected = {{"xdg-open", sign_in},
                                                          {"xdg-open", longest}};
  EXPECT_EQ(started, expected);

  // An opener that could not be started answers false.
  starts = false;
  EXPECT_EQ(launch(sign_in).value, TypedValue(false));
  // The failed start was recorded too, so the list must be emptied before the check that refusals
  // add nothing.
  started.clear();

  // A wrong scheme, a leading dash, one byte too many, no map and a url that is not text must all
  // give the same error code.
  for (const TypedValue& arguments :
       {TypedValue(TypedValueMap{{"url", "file:///etc/passwd"}}),
        TypedValue(TypedValueMap{{"url", "-https://example.org/"}}),
        TypedValue(TypedValueMap{{"url", longest + "a"}}), TypedValue(),
        TypedValue(TypedValueMap{{"url", int32_t{1}}})}) {
    const MethodResponse refused = call("launch", arguments);
    EXPECT_EQ(refused.kind, MethodResponse::Kind::kError);
    EXPECT_EQ(refused.error.code, "invalid_argument");
  }
  EXPECT_TRUE(started.empty());  // nothing refused reached the opener
  EXPECT_EQ(call("canLaunch", TypedValue()).kind, MethodResponse::Kind::kNotImplemented);
}

TEST(UrlLauncherPlugin, WithoutALaunchFunctionNothingOpens) {
  if (!testing::RequireTestApplication()) return;
  MessengerPair messenger;
  PluginRegistrar registrar(kUrlLauncherPluginName, messenger.host());
  RegisterUrlLauncherPlugin(registrar, nullptr);
  MethodChannel app(kUrlLauncherChannelName, messenger.app());
  std::optional<MethodResponse> got;
  app.InvokeMethod("launch", TypedValue(TypedValueMap{{"url", "https://example.org/"}}),
                   [&](MethodResponse response) { got = std::move(response); });
  // A missing launch function is not an error for the caller: a valid address still gets a success
  // reply, with the value false.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(got->value, TypedValue(false));
}

}  // namespace
}  // namespace kivovpn::engine
