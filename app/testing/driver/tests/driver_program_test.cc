// The driver as data/app.so of the real kivovpn_windows (offscreen, in a test root): it connects
// to the test's socket, lists its commands, reports its own start as a trace event, answers a raw
// call on the window channel and a failed one with the channel's error, runs an update check with
// no service to answer it, refuses what it does not know, and the program ends when the test goes
// away.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/testing/driver/driver_peer.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DriverProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.MakeUserHome(0));
    fs::create_directories(folder_ / "data");
    fs::copy_file(KIVOVPN_CLIENT_PROGRAM, folder_ / "kivovpn_windows");
    fs::copy_file(KIVOVPN_APP_DRIVER, folder_ / "data/app.so");
    fs::create_directories(root_.paths().SessionRun(0).parent_path());
    ASSERT_TRUE(peer_.listening());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KIVOVPN_ROOT", QString::fromStdString(root_.path().string()));
    environment.insert("XDG_CONFIG_HOME",
                       QString::fromStdString((root_.path() / "config").string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.remove("XDG_RUNTIME_DIR");
    program_.setProcessEnvironment(environment);
    program_.setProcessChannelMode(QProcess::ForwardedChannels);
    program_.start(QString::fromStdString((folder_ / "kivovpn_windows").string()),
                   {QString::fromStdString(peer_.Argument())});
    ASSERT_TRUE(program_.waitForStarted());
    ASSERT_TRUE(peer_.Accept(60s)) << "the driver never connected";
  }

  void TearDown() override {
    if (program_.state() != QProcess::NotRunning) {
      program_.kill();
      program_.waitForFinished(30'000);
    }
  }

  platform::TempRoot root_;
  fs::path folder_ = root_.path() / "opt/KivoVPN";
  DriverPeer peer_{root_.path() / "driver.socket"};
  QProcess program_;
};

TEST_F(DriverProgramTest, AnswersCommandsAndRawChannelCallsAndReportsItsTrace) {
  std::string failure;
  const std::optional<Json> commands = peer_.Call("commands", Json::object(), failure);
  ASSERT_TRUE(commands) << failure;
  for (const char* name :
       {"commands", "controller.initialize", "controller.state",
        "controller.retryRuntimeVerification", "controller.setTheme", "controller.setKillSwitch",
        "channel.invoke", "updates.check", "updates.prepare", "controller.installPreparedUpdate"}) {
    EXPECT_NE(std::find(commands->begin(), commands->end(), name), commands->end()) << name;
  }

  // The module's own start, traced after the driver connected.
  EXPECT_TRUE(peer_.WaitForEvent(
      [](const Json& event) {
        return event == Json{{"event", "trace"},
                             {"area", "startup"},
                             {"name", "completed"},
                             {"code", "initialized"}};
      },
      10s))
      << Json(peer_.events()).dump();

  // A raw call on the window channel, answered by the program.
  const std::optional<Json> enabled =
      peer_.Call("channel.invoke",
                 {{"channel", "kivovpn/window"}, {"method", "isLaunchAtStartupEnabled"}}, failure);
  ASSERT_TRUE(enabled) << failure;
  EXPECT_EQ(*enabled, false);
  const std::optional<Json> name = peer_.Call(
      "channel.invoke", {{"channel", "kivovpn/window"}, {"method", "getDeviceName"}}, failure);
  ASSERT_TRUE(name) << failure;
  EXPECT_TRUE(name->is_string() && !name->get<std::string>().empty()) << name->dump();

  // Failures come back as replies, and the driver goes on.
  struct Refusal {
    const char* command;
    Json arguments;
    const char* type;
  };
  const Refusal kRefusals[] = {
      {"controller.nothing", Json::object(), "bad_command"},
      {"controller.setTheme", {{"mode", "purple"}}, "bad_command"},
      {"controller.setKillSwitch", {{"on", "yes"}}, "bad_command"},
      {"channel.invoke", {{"channel", "kivovpn/window"}}, "bad_command"},
      {"channel.invoke", {{"channel", "kivovpn/none"}, {"method", "x"}}, "missing_handler"},
      {"channel.invoke",
       {{"channel", "kivovpn/window"}, {"method", "setLaunchAtStartup"}, {"arguments", "on"}},
       "channel"},
  };
  for (const Refusal& refusal : kRefusals) {
    const std::optional<Json> reply = peer_.Send(refusal.command, refusal.arguments);
    ASSERT_TRUE(reply) << refusal.command;
    EXPECT_EQ(reply->value("ok", true), false) << reply->dump();
    EXPECT_EQ(reply->value("error", Json::object()).value("type", ""), refusal.type)
        << reply->dump();
  }

  // The update check without an account service to answer: an update error, the program's own
  // version read from its image, and the driver goes on.
  const std::optional<Json> updates = peer_.Call("updates.check", Json::object(), failure);
  ASSERT_TRUE(updates) << failure;
  EXPECT_EQ(updates->value("status", ""), "error") << updates->dump();
  EXPECT_EQ(updates->value("version", ""), KIVOVPN_PROJECT_VERSION) << updates->dump();
  EXPECT_EQ(updates->value("installationMode", ""), "portable") << updates->dump();
  EXPECT_EQ(updates->value("prepared", true), false) << updates->dump();

  const std::optional<Json> state = peer_.Call("controller.state", Json::object(), failure);
  ASSERT_TRUE(state) << failure;
  EXPECT_EQ(state->value("initialized", true), false);
  EXPECT_EQ(state->value("status", ""), "disconnected");

  // Without its test the program has nothing to do: it quits as its window's quit would.
  peer_.Disconnect();
  ASSERT_TRUE(program_.waitForFinished(30'000)) << "the program outlived its test";
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program_.exitCode(), 0);
}

}  // namespace
}  // namespace kivovpn::app::driver
