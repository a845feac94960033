// The window wrapper against the desktop client's real window channel, with a window that records
// what reaches it: the device name, launching at sign-in, the window, the tray and the balloons,
// and the connectivity events answered only once the module's handler has ended.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <string>
#include <utility>
#include <vector>

#include "app/bridges/tests/bridge_outcome.h"
#include "app/bridges/window_bridge.h"
#include "app/runtime/completion.h"
#include "windows/runner/client/window/window_channel.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/platform/core/fakes/os_info_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app {
namespace {

using testing::Outcome;

// All calls go into one log, so tests can check their order across different methods as well as
// their arguments. Setting exists to false plays a window that has already been destroyed.
class RecordingWindow final : public client::WindowChannelHost {
 public:
  bool HasWindow() const override { return exists; }
  void ShowAndActivate() override { log.push_back("show"); }
  void PostQuit() override { log.push_back("quit"); }
  void SetTrayAvailable(bool available) override {
    log.push_back(available ? "tray on" : "tray off");
  }
  // The title and message are copied into the log because the views are only borrowed for the
  // call. Returning true reports the balloon as shown.
  bool ShowNotification(std::string_view title, std::string_view message) override {
    log.push_back("notification " + std::string(title) + "/" + std::string(message));
    return true;
  }

  bool exists = true;
  std::vector<std::string> log;
};

// The host's end as the window channel sees it, noting each reply the module sends back, also to
// the events that expect none.
class ReplyRecordingMessenger final : public engine::BinaryMessenger {
 public:
  // Both references are kept, so the inner messenger and the log must outlive this object.
  ReplyRecordingMessenger(engine::BinaryMessenger& inner, std::vector<std::string>& log)
      : inner_(inner), log_(log) {}

  using BinaryMessenger::Send;
  // The inner messenger is handed a reply callback even when the sender gave none; that is how
  // answers to events become visible. The entry is logged before the original reply runs, and an
  // empty reply must not be called, hence the check.
  void Send(std::string_view channel, std::span<const uint8_t> message,
            engine::BinaryReply reply) override {
    inner_.Send(channel, message,
                [this, reply = std::move(reply)](std::span<const uint8_t> bytes) {
                  log_.push_back("answered");
                  if (reply) reply(bytes);
                });
  }
  // Handlers pass through unchanged, so calls made by the module leave no "answered" entry; only
  // replies to what the host sends are logged.
  void SetMessageHandler(std::string_view channel, engine::BinaryMessageHandler handler) override {
    inner_.SetMessageHandler(channel, std::move(handler));
  }

 private:
  engine::BinaryMessenger& inner_;
  std::vector<std::string>& log_;
};

class WindowBridgeClientTest : public ::testing::Test {
 protected:
  WindowBridgeClientTest() { testing::RequireCoreApplication(); }

  // The members below are declared in order of dependence: channel_ takes host_, window_ and os_,
  // and host_ takes pair_ and replies_, so each has to exist first and be destroyed later. The
  // startup entry is written under this temporary root, not in the user's own autostart folder.
  platform::TempRoot root_;
  engine::MessengerPair pair_;
  std::vector<std::string> replies_;
  ReplyRecordingMessenger host_{pair_.host(), replies_};
  RecordingWindow window_;
  platform::FakeOsInfo os_{platform::OsDescription{"Debian GNU/Linux", "12", "6.1.0", "x86_64"}};
  client::WindowChannel channel_{
      host_, window_,
      client::LaunchAtStartup(root_.path() / "autostart", "\"/opt/k/kivovpn_windows\" --minimized"),
      os_};
  ChannelClient client_{pair_.app()};
  WindowBridge bridge_{client_};
};

TEST_F(WindowBridgeClientTest, ReachesTheWindowAndTheStartupEntry) {
  // The system name and version from the fake are expected, which tells the real answer from
  // FallbackDeviceName(), whose text ends in plain "Linux".
  EXPECT_EQ(testing::RunTask(bridge_.DeviceName()),
            std::string("KivoVPN ") + KIVOVPN_PROJECT_VERSION + " -- Debian GNU/Linux 12");

  EXPECT_FALSE(testing::RunTask(bridge_.IsLaunchAtStartupEnabled()));
  testing::RunTask(bridge_.SetLaunchAtStartup(true));
  EXPECT_TRUE(testing::RunTask(bridge_.IsLaunchAtStartupEnabled()));
  testing::RunTask(bridge_.SetLaunchAtStartup(false));
  EXPECT_FALSE(testing::RunTask(bridge_.IsLaunchAtStartupEnabled()));

  testing::RunTask(bridge_.Show());
  testing::RunTask(bridge_.SetTrayAvailable(false));
  testing::RunTask(bridge_.SetTrayAvailable(true));
  testing::RunTask(bridge_.ShowNotification("KivoVPN", "Connecté à Paris"));
  testing::RunTask(bridge_.Quit());
  // There is only one "show", from the explicit call. SetTrayAvailable(false) reached the window
  // without error, so its fallback of showing the window did not run.
  EXPECT_EQ(window_.log, (std::vector<std::string>{"show", "tray off", "tray on",
                                                   "notification KivoVPN/Connecté à Paris",
                                                   "quit"}));
}

TEST_F(WindowBridgeClientTest, AGoneWindowFailsOnlyTheCallsThatMayFail) {
  window_.exists = false;
  EXPECT_EQ(Outcome(bridge_.Show()), "done");
  EXPECT_EQ(Outcome(bridge_.ShowNotification("t", "m")), "done");
  // The refusal brings the window forward instead, which is gone too: still no failure.
  EXPECT_EQ(Outcome(bridge_.SetTrayAvailable(false)), "done");
  // Quit() is the one call here that does not catch ChannelError. The outcome text is the error
  // code, a colon and the message, which is empty in this case.
  EXPECT_EQ(Outcome(bridge_.Quit()), "channel error window_unavailable: ");
  // Invalid arguments are the desktop client's errors too.
  window_.exists = true;
  // An empty title is refused by the channel; the wrapper swallows that error, so the outcome
  // alone cannot show it and the log check below does.
  EXPECT_EQ(Outcome(bridge_.ShowNotification("", "m")), "done");
  EXPECT_EQ(Outcome(bridge_.SetTrayAvailable(true)), "done");
  // A single entry proves that neither the calls made while the window was gone nor the
  // notification without a title got through to it.
  EXPECT_EQ(window_.log, std::vector<std::string>{"tray on"});
  EXPECT_EQ(testing::RunTask(bridge_.DeviceName()),
            std::string("KivoVPN ") + KIVOVPN_PROJECT_VERSION + " -- Debian GNU/Linux 12");
}

TEST_F(WindowBridgeClientTest, ANetworkEventIsAnsweredOnlyAfterTheHandlerEnded) {
  Completion release;
  std::vector<WindowsConnectivityEvent> events;
  bool handler_ended = false;
  // The handler stops at release.Wait(), which lets the test hold an event half handled. Its
  // captures are references to the locals above, so each started handler has to end before the
  // test returns.
  bridge_.StartConnectivityListener([&](WindowsConnectivityEvent event) -> QCoro::Task<> {
    events.push_back(event);
    co_await release.Wait();
    handler_ended = true;
  });

  channel_.SendEvent(client::kNetworkAvailableEvent);
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector{WindowsConnectivityEvent::kNetworkAvailable});
  // The absence of a reply cannot be waited for, so the loop is turned a fixed 20 times to give an
  // early answer the chance to arrive before the check.
  for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
  EXPECT_TRUE(replies_.empty());

  release.Complete();
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return !replies_.empty(); }));
  // The handler sets this as its last step, so finding it true once a reply is logged shows that
  // the answer did not overtake the handler.
  EXPECT_TRUE(handler_ended);
  EXPECT_EQ(replies_, std::vector<std::string>{"answered"});

  // The other event reaches the same handler; a released completion lets it end at once.
  channel_.SendEvent(client::kSystemResumedEvent);
  // Waiting for the second reply, not just the second event, also makes sure this handler has
  // finished with the test's locals.
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return replies_.size() == 2; }));
  EXPECT_EQ(events, (std::vector{WindowsConnectivityEvent::kNetworkAvailable,
                                 WindowsConnectivityEvent::kSystemResumed}));
}

}  // namespace
}  // namespace kivovpn::app
