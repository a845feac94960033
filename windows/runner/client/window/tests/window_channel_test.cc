/*
 * Drives WindowChannel from the application's end of an in-process messenger pair, with a fake
 * window, fake system information and a temporary autostart folder behind it. Call sends one
 * method and returns the answer, while the window and the answer callback write to one shared log,
 * which is how the tests see whether the window acted before or after the answer. The last test
 * turns the direction round and receives events on the application's end.
 */
#include "windows/runner/client/window/window_channel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/platform/core/fakes/os_info_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::client {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;

// Balloons go to notifications and not to log, so a log comparison does not show them; accepts is
// the answer the tray would give.
class FakeWindow final : public WindowChannelHost {
 public:
  bool HasWindow() const override { return exists; }
  void ShowAndActivate() override { log.push_back("show"); }
  void PostQuit() override { log.push_back("quit posted"); }
  void SetTrayAvailable(bool available) override {
    log.push_back(available ? "tray on" : "tray off");
  }
  bool ShowNotification(std::string_view title, std::string_view message) override {
    notifications.emplace_back(title, message);
    return accepts;
  }

  bool exists = true;
  bool accepts = true;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> notifications;
};

class WindowChannelTest : public ::testing::Test {
 protected:
  WindowChannelTest()
      : os_(platform::OsDescription{"Debian GNU/Linux", "12", "6.1.0", "x86_64"}),
        channel_(messenger_.host(), window_,
                 LaunchAtStartup(root_.path() / "autostart", "\"/opt/k/kivovpn_windows\" --minimized"),
                 os_) {}

  // Relies on the pair answering before InvokeMethod returns, since the callback writes to locals
  // by reference. Logging once the answer is stored gives each call one "answered" mark, placed
  // relative to the window's own entries.
  MethodResponse Call(std::string_view method, std::optional<TypedValue> arguments = {}) {
    MethodResponse answer;
    bool answered = false;
    caller_.InvokeMethod(method, std::move(arguments), [&](MethodResponse response) {
      answer = std::move(response);
      answered = true;
      window_.log.push_back("answered");
    });
    EXPECT_TRUE(answered) << method;
    return answer;
  }

  // Details may be absent or an explicit null, since either means that nothing was attached.
  static void ExpectError(const MethodResponse& response, std::string_view code) {
    EXPECT_EQ(response.kind, MethodResponse::Kind::kError);
    EXPECT_EQ(response.error.code, code);
    EXPECT_EQ(response.error.message, "");
    EXPECT_FALSE(response.error.details.has_value() && !response.error.details->IsNull());
  }

  // Declaration order matters: channel_ is built last because it holds references to messenger_,
  // window_ and os_, and is destroyed first, so its destructor can still clear the handler on a
  // live messenger.
  platform::TempRoot root_;
  engine::MessengerPair messenger_;
  engine::MethodChannel caller_{kWindowChannelName, messenger_.app()};
  FakeWindow window_;
  platform::FakeOsInfo os_;
  WindowChannel channel_;
};

TEST_F(WindowChannelTest, StartupAndDeviceNameNeedNoWindow) {
  window_.exists = false;
  EXPECT_EQ(Call("isLaunchAtStartupEnabled").value, TypedValue(false));
  EXPECT_EQ(Call("setLaunchAtStartup", TypedValueMap{{"enabled", true}}).kind,
            MethodResponse::Kind::kSuccess);
  EXPECT_EQ(Call("isLaunchAtStartupEnabled").value, TypedValue(true));
  // The integer 1 is not taken as a bool.
  ExpectError(Call("setLaunchAtStartup", TypedValueMap{{"enabled", 1}}), "invalid_argument");
  ExpectError(Call("setLaunchAtStartup"), "invalid_argument");
  EXPECT_EQ(Call("getDeviceName").value, TypedValue("KivoVPN 1.0.17 -- Debian GNU/Linux 12"));
  // Even the unknown "other" gets this answer, because the window check comes before the remaining
  // names are compared.
  for (const char* method : {"show", "quit", "setTrayAvailable", "showNotification", "other"}) {
    ExpectError(Call(method), "window_unavailable");
  }
  // Six calls above and five in the loop make eleven answers; a show, quit or tray call that
  // reached the window would have added an entry.
  EXPECT_EQ(window_.log, std::vector<std::string>(11, "answered"));
}

TEST_F(WindowChannelTest, StartupUpdateFailsWhenTheEntryCannotBeWritten) {
  std::ofstream(root_.path() / "file") << "x";
  // A messenger pair of its own keeps this channel's handler apart from the fixture's, which has
  // the same channel name.
  engine::MessengerPair messenger;
  WindowChannel channel(messenger.host(), window_,
                        LaunchAtStartup(root_.path() / "file/autostart", "\"/k\" --minimized"), os_);
  engine::MethodChannel caller(kWindowChannelName, messenger.app());
  MethodResponse answer;
  caller.InvokeMethod("setLaunchAtStartup", TypedValue(TypedValueMap{{"enabled", true}}),
                      [&](MethodResponse response) { answer = std::move(response); });
  ExpectError(answer, "startup_update_failed");
}

TEST_F(WindowChannelTest, WindowMethodsReachTheWindowInOrder) {
  EXPECT_EQ(Call("show").kind, MethodResponse::Kind::kSuccess);
  ExpectError(Call("setTrayAvailable", TypedValueMap{{"available", "no"}}), "invalid_argument");
  EXPECT_EQ(Call("setTrayAvailable", TypedValueMap{{"available", false}}).kind,
            MethodResponse::Kind::kSuccess);
  EXPECT_EQ(Call("quit").value, TypedValue());
  EXPECT_EQ(Call("maximize").kind, MethodResponse::Kind::kNotImplemented);
  // The quit is answered before the window is asked to go.
  EXPECT_EQ(window_.log, (std::vector<std::string>{"show", "answered", "answered", "tray off",
                                                   "answered", "answered", "quit posted",
                                                   "answered"}));
}

TEST_F(WindowChannelTest, NotificationTextsAreCheckedAndCut) {
  const auto notify = [this](std::string title, std::string message) {
    return Call("showNotification", TypedValueMap{{"title", std::move(title)},
                                                  {"message", std::move(message)}});
  };
  ExpectError(notify("", "m"), "invalid_argument");
  ExpectError(notify(std::string(1025, 't'), "m"), "invalid_argument");
  ExpectError(notify("t", "\xC3"), "invalid_argument");  // cut-off UTF-8
  ExpectError(Call("showNotification", TypedValueMap{{"title", "t"}}), "invalid_argument");
  EXPECT_TRUE(window_.notifications.empty());

  // Exactly 1024 bytes is still accepted and then cut to 63, while 1025 above was refused
  // outright.
  EXPECT_EQ(notify(std::string(1024, 't'), std::string(300, 'm')).value, TypedValue(true));
  ASSERT_EQ(window_.notifications.size(), 1u);
  EXPECT_EQ(window_.notifications[0].first, std::string(63, 't'));
  EXPECT_EQ(window_.notifications[0].second, std::string(255, 'm'));

  // Characters, not bytes: 64 two-byte letters keep 63 of them whole.
  std::string letters;
  for (int i = 0; i < 64; ++i) letters += "\xC3\xA9";
  window_.accepts = false;
  // A balloon the tray turns down is a successful call with the value false, not an error; the
  // window still got the text, at index 1.
  EXPECT_EQ(notify(letters, "m").value, TypedValue(false));
  // 63 letters of two bytes each make 126.
  EXPECT_EQ(window_.notifications[1].first, letters.substr(0, 126));
}

TEST_F(WindowChannelTest, EventsReachTheModulesHandlerWithoutArguments) {
  std::vector<std::string> received;
  // A second channel of the same name on the application's end takes the events, as caller_ only
  // sends.
  engine::MethodChannel module_side(kWindowChannelName, messenger_.app());
  module_side.SetMethodCallHandler(
      [&](const codec::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        EXPECT_TRUE(call.arguments.IsNull());
        received.push_back(call.method);
        result->Success();
      });
  channel_.SendEvent(kNetworkAvailableEvent);
  channel_.SendEvent(kSystemResumedEvent);
  EXPECT_EQ(received, (std::vector<std::string>{"networkAvailable", "systemResumed"}));
  // The module's handler did not take the host's place.
  EXPECT_EQ(Call("getDeviceName").kind, MethodResponse::Kind::kSuccess);
}

}  // namespace
}  // namespace kivovpn::client
