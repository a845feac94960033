// The real kivovpn_windows program under an X server, with the test application module as its
// data/app.so: what the window channel answers, what closing does, the first frame with and
// without a tray, a failing start, a second start that brings the first forward, and logind's
// resume reaching the module, and the program's own hooks.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImageReader>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/client/host/testing/host_test_protocol.h"
#include "windows/runner/client/window/testing/private_system_bus.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRunMs = 60'000;

QCoreApplication& Application() {
  static int argc = 1;
  static char name[] = "client_program_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

bool WaitForLine(const fs::path& report, const std::string& line) {
  for (int i = 0; i < 400; ++i) {
    for (const std::string& seen : ReadLines(report)) {
      if (seen == line) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A program folder with the client and the test module as data/app.so, a machine root whose
// session folder's parent exists, and a configuration home of its own.
class ClientProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application();
    fs::create_directories(folder_ / "data");
    fs::copy_file(KIVOVPN_CLIENT_PROGRAM, program_);
    fs::copy_file(KIVOVPN_HOST_TEST_MODULE, folder_ / "data/app.so");
    fs::create_directories(root_.paths().SessionRun(0).parent_path());
  }

  std::unique_ptr<QProcess> Start(const std::string& scenario, const fs::path& report,
                                  QStringList extra = {}, QString system_bus = {},
                                  QString scale_factor = {}) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!scale_factor.isEmpty()) environment.insert("QT_SCALE_FACTOR", scale_factor);
    environment.insert("KIVOVPN_ROOT", QString::fromStdString(root_.path().string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root_.path() / "config").string()));
    environment.remove("XDG_RUNTIME_DIR");
    if (!system_bus.isEmpty()) environment.insert("DBUS_SYSTEM_BUS_ADDRESS", system_bus);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList arguments{QString::fromStdString(testing::kScenarioArgument + scenario),
                          QString::fromStdString(testing::kReportArgument + report.string())};
    arguments += extra;
    process->start(QString::fromStdString(program_.string()), arguments);
    EXPECT_TRUE(process->waitForStarted());
    return process;
  }

  static int Finish(QProcess& process) {
    if (!process.waitForFinished(kRunMs)) {
      process.kill();
      process.waitForFinished();
      ADD_FAILURE() << "the program did not end";
      return -1;
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.exitCode();
  }

  platform::TempRoot root_;
  fs::path folder_ = root_.path() / "opt/KivoVPN";
  fs::path program_ = folder_ / "kivovpn_windows";
};

TEST_F(ClientProgramTest, WindowChannelAnswersAndCloseHidesOnlyWithATray) {
  const fs::path report = root_.path() / "report";
  const fs::path screenshot = fs::path(KIVOVPN_SCREENSHOT_FOLDER) / "kivovpn_windows_main_window.png";
  fs::remove(screenshot);
  auto process = Start("channel", report,
                       {QString::fromStdString(testing::kScreenshotArgument + screenshot.string())});
  EXPECT_EQ(Finish(*process), 0);
  const std::vector<std::string> expected = {
      "started drew=1",
      "startup-initial success:false",
      "startup-enable success:null",
      "startup-enabled success:true",
      "startup-missing error:invalid_argument",
      "startup-disable success:null",
      "startup-disabled success:false",
      // The root has no os-release.
      std::string("device-name success:KivoVPN ") + KIVOVPN_PROJECT_VERSION + " -- Linux",
      "tray-missing error:invalid_argument",
      "tray-not-bool error:invalid_argument",
      "notify-empty-title error:invalid_argument",
      "notify-long-title error:invalid_argument",
      "notify-no-icon success:false",
      "unknown notImplemented",
      "show success:null",
      "visible-after-show 1",
      "tray-on success:null",
      "visible-after-close-with-tray 0",
      "tray-off success:null",
      "visible-after-tray-off 1",
      "visible-after-close-without-tray 1",
      "screenshot saved",
      "quit success:null",
      "window-after-quit-answer 1",
  };
  EXPECT_EQ(ReadLines(report), expected);
  EXPECT_TRUE(fs::exists(screenshot));
  EXPECT_FALSE(fs::exists(root_.path() / "config/autostart/KivoVPN.desktop"));
}

TEST_F(ClientProgramTest, FirstFrameShowsTheWindowUnlessMinimisedWithATray) {
  struct Case {
    QStringList arguments;
    std::string visible;
  };
  const Case cases[] = {
      {{"--minimized", "--tray"}, "0"},
      {{"--minimized"}, "1"},
      {{"--tray"}, "1"},
      {{}, "1"},
  };
  int run = 0;
  for (const Case& c : cases) {
    const fs::path report = root_.path() / ("report" + std::to_string(run++));
    auto process = Start("first-frame", report, c.arguments);
    EXPECT_EQ(Finish(*process), 0);
    const std::vector<std::string> lines = ReadLines(report);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "visible-after-first-frame " + c.visible)
        << c.arguments.join(' ').toStdString();
  }
}

TEST_F(ClientProgramTest, FailingWindowCreationExitsOneWithoutAMessage) {
  fs::remove(folder_ / "data/app.so");
  auto process = Start("channel", root_.path() / "report");
  // A message box would keep the program waiting for a click.
  EXPECT_EQ(Finish(*process), 1);
  EXPECT_FALSE(fs::exists(root_.path() / "report"));
}

TEST_F(ClientProgramTest, SecondStartBringsTheFirstForwardAndEnds) {
  const fs::path first_report = root_.path() / "first";
  auto first = Start("stay", first_report);
  ASSERT_TRUE(WaitForLine(first_report, "ready 0")) << "the first instance did not hide";

  const fs::path second_report = root_.path() / "second";
  auto second = Start("channel", second_report);
  EXPECT_EQ(Finish(*second), 0);
  EXPECT_FALSE(fs::exists(second_report));  // it never loaded the module
  EXPECT_TRUE(WaitForLine(first_report, "visible 1")) << "the first instance was not shown";

  std::ofstream(first_report.string() + testing::kQuitFileSuffix) << "";
  EXPECT_EQ(Finish(*first), 0);
  EXPECT_TRUE(WaitForLine(first_report, "quit success:null"));
}

TEST_F(ClientProgramTest, ResumeFromLogindReachesTheModule) {
  testing::PrivateSystemBus bus;
  std::string reason;
  if (!bus.Start(root_.path(), reason)) return platform::MissingPrerequisite(reason);
  const fs::path report = root_.path() / "report";
  auto process = Start("stay", report, {}, bus.address());
  ASSERT_TRUE(WaitForLine(report, "ready 0"));
  ASSERT_TRUE(bus.SendPrepareForSleepAsStranger(false));
  ASSERT_TRUE(bus.SendPrepareForSleepAsLogind(true));
  ASSERT_TRUE(bus.SendPrepareForSleepAsLogind(false));
  EXPECT_TRUE(WaitForLine(report, "event systemResumed"));
  std::ofstream(report.string() + testing::kQuitFileSuffix) << "";
  EXPECT_EQ(Finish(*process), 0);
  const std::vector<std::string> lines = ReadLines(report);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "event systemResumed"), 1);
}

// The window shows the program's own icon (its resource 101) at the big and small icon sizes for
// the screen's DPI: 32 and 16 pixels at 96 DPI, twice that at 192.
TEST_F(ClientProgramTest, TheWindowIconComesAtTheSizesForTheScreensDpi) {
  const struct {
    QString scale_factor;
    std::string sizes;
  } cases[] = {
      {"", "window-icon 16x16 32x32"},
      {"2", "window-icon 32x32 64x64"},
  };
  int run = 0;
  for (const auto& c : cases) {
    const fs::path report = root_.path() / ("report" + std::to_string(run++));
    auto process = Start("icons", report, {}, {}, c.scale_factor);
    EXPECT_EQ(Finish(*process), 0);
    const std::vector<std::string> expected = {"started drew=1", c.sizes, "quit success:null"};
    EXPECT_EQ(ReadLines(report), expected) << "scale " << c.scale_factor.toStdString();
  }
}

// The tray's icon file beside the program holds the same image at the small and big icon sizes
// for 96, 120, 144 and 192 DPI.
TEST_F(ClientProgramTest, TheTrayIconFileHoldsEveryIconSize) {
  QImageReader reader(QString::fromStdString(
      (fs::path(KIVOVPN_CLIENT_PROGRAM).parent_path() / "kivovpn_tray.ico").string()));
  ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
  std::vector<int> sizes;
  for (int i = 0; i < reader.imageCount(); ++i) {
    ASSERT_TRUE(reader.jumpToImage(i));
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << i;
    EXPECT_EQ(image.width(), image.height());
    // The source's corners are clear and its middle is opaque at every size.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << image.width();
    EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255) << image.width();
    sizes.push_back(image.width());
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64}));
}

// The program's own hooks with no service installed: the broker worker starts with the window
// (else the program would end with 1), the update channel answers from the program's version
// block, and no broker is started on the way in or out: the one process the client has started is
// its program launcher, a fork of the program itself.
TEST_F(ClientProgramTest, ProductHooksStartNoBrokerWithoutAService) {
  const fs::path report = root_.path() / "report";
  auto process = Start("product", report);
  EXPECT_EQ(Finish(*process), 0);
  const std::vector<std::string> expected = {
      "started drew=1",
      std::string("update-environment ") + KIVOVPN_PROJECT_VERSION + " portable",
      "children kivovpn_windows",
      "quit success:null",
  };
  EXPECT_EQ(ReadLines(report), expected);
  EXPECT_FALSE(fs::exists(root_.paths().PipeFolder()));
}

}  // namespace
}  // namespace kivovpn::client
