/*
 * Tests the browser launcher over an in-memory messenger pair, with the client on the app's end
 * and whatever answers on the other. One test lets the engine's plug-in answer, the other scripts
 * the replies. Together they show which answers become true, false or an exception.
 */
#include "app/account/browser_launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/plugin_registrar.h"
#include "windows/runner/engine/public/url_launcher_plugin.h"

namespace kivovpn::app {
namespace {

using testing::RunTask;

// The engine's own URL-launcher plug-in answers; only the program it would start is recorded.
TEST(BrowserLauncher, ThroughTheEnginesLauncher) {
  testing::RequireCoreApplication();
  engine::MessengerPair pair;
  engine::PluginRegistrar registrar(engine::kUrlLauncherPluginName, pair.host());
  std::vector<std::vector<std::string>> started;
  // Captured by reference, so changing it later changes what the starter reports for the next
  // launch.
  bool starts = true;
  engine::RegisterUrlLauncherPlugin(registrar, [&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return starts;
  });
  ChannelClient client(pair.app());
  const BrowserLauncher launcher(client);

  const std::string uri =
      "https://portal.lab.test/desktop/connect?client_id=kivovpn-windows&redirect_uri=http%3A%2F%2F"
      "127.0.0.1%3A50000%2Fauth%2Fcallback&state=s&code_challenge=c&code_challenge_method=S256";
  EXPECT_TRUE(RunTask(launcher.Launch(uri)));
  ASSERT_EQ(started.size(), 1u);
  // Comparing with the command built from the same URI shows that its escapes and ampersands
  // arrive unchanged.
  EXPECT_EQ(started[0], engine::OpenUrlCommand(uri));

  starts = false;
  // A program that does not start is reported as false, not as an exception.
  EXPECT_FALSE(RunTask(launcher.Launch(uri)));
  try {
    RunTask(launcher.Launch("file:///etc/passwd"));
    ADD_FAILURE() << "a file address was launched";
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.code(), "invalid_argument");
  }
  // Still two, one for each https launch: the file address was refused before the starter was
  // called.
  EXPECT_EQ(started.size(), 2u);
}

TEST(BrowserLauncher, AnswersOfAnotherTypeAreTypeErrors) {
  testing::RequireCoreApplication();
  engine::MessengerPair pair;
  // The scripted end answers on the launcher's channel in place of the plug-in, so replies of the
  // wrong type can be produced.
  testing::ScriptedChannelEnd end(pair, kUrlLauncherChannel);
  ChannelClient client(pair.app());
  const BrowserLauncher launcher(client);
  end.Script("launch", testing::ScriptedAnswer::Value(codec::TypedValue(std::string("yes"))));
  EXPECT_THROW(RunTask(launcher.Launch("https://h/")), TypeError);
  // A default-constructed value counts as not launched, whereas the string above is a type error.
  end.Script("launch", testing::ScriptedAnswer::Value(codec::TypedValue()));
  EXPECT_FALSE(RunTask(launcher.Launch("https://h/")));
  ASSERT_EQ(end.calls().size(), 2u);
  const codec::TypedValueMap* arguments = end.calls()[0].arguments.AsMap();
  ASSERT_NE(arguments, nullptr);
  // The call carries the address under "url" and nothing else.
  ASSERT_EQ(arguments->size(), 1u);
  EXPECT_EQ(*codec::Find(*arguments, "url")->AsString(), "https://h/");
}

}  // namespace
}  // namespace kivovpn::app
