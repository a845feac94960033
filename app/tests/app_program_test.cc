// The real kivovpn_windows with the real data/app.so, started from a program folder in a test
// root under an X server: the module traces its start to the user's diagnostic.log and the window
// is drawn (its screenshot goes to the build folder). The program has no command that ends it from
// outside (a second start only brings it forward, closing only hides it), so the test ends it
// with SIGTERM, as the session would.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "app/testing/trace_file.h"
#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kBeginLine[] = "area=startup event=begin stage=initialize";
constexpr char kCompletedLine[] = "area=startup event=completed code=initialized stage=initialize";

// Whether anything other than the bare screen's black shows.
bool ShowsAWindow(const QImage& screen) {
  for (int y = 0; y < screen.height(); y += 8) {
    for (int x = 0; x < screen.width(); x += 8) {
      if ((screen.pixel(x, y) & 0xffffff) != 0) return true;
    }
  }
  return false;
}

TEST(AppProgram, TheRealModuleStartsInTheRealProgram) {
  if (engine::testing::RequireTestApplication() == nullptr) return;
  platform::TempRoot root;
  const fs::path trace = testing::PrepareTraceFile(root);
  ASSERT_FALSE(trace.empty());
  const fs::path folder = root.path() / "opt/KivoVPN";
  fs::create_directories(folder / "data");
  fs::copy_file(KIVOVPN_CLIENT_PROGRAM, folder / "kivovpn_windows");
  fs::copy_file(KIVOVPN_APP_MODULE, folder / "data/app.so");
  fs::create_directories(root.paths().SessionRun(0).parent_path());

  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("KIVOVPN_ROOT", QString::fromStdString(root.path().string()));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root.path() / "config").string()));
  environment.remove("XDG_RUNTIME_DIR");
  program.setProcessEnvironment(environment);
  // Its output is read for warnings; the program's own go to its trace.
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(QString::fromStdString((folder / "kivovpn_windows").string()), {});
  ASSERT_TRUE(program.waitForStarted());

  std::vector<std::string> lines;
  const bool started = engine::testing::RunEventLoopUntil(
      [&] {
        lines = testing::ReadTraceLines(trace);
        // The module's start, and the controller's start-up that its root item begins.
        return (testing::CountLinesWith(lines, kCompletedLine) > 0 &&
                testing::CountLinesWith(lines, kBeginLine) >= 2) ||
               program.state() == QProcess::NotRunning;
      },
      60s);
  EXPECT_TRUE(started) << "the module did not finish its start";
  EXPECT_EQ(testing::CountLinesWith(lines, kBeginLine), 2);
  EXPECT_EQ(testing::CountLinesWith(lines, kCompletedLine), 1);

  QImage screen;
  EXPECT_TRUE(engine::testing::RunEventLoopUntil(
      [&] {
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return ShowsAWindow(screen);
      },
      30s))
      << "the window was not drawn";
  const fs::path screenshot = fs::path(KIVOVPN_SCREENSHOT_FOLDER) / "kivovpn_app_main_window.png";
  EXPECT_TRUE(screen.save(QString::fromStdString(screenshot.string())));

  ASSERT_EQ(program.state(), QProcess::Running) << "the program ended by itself";
  // The root and its dialog load without a QML warning.
  const QString output = QString::fromLocal8Bit(program.readAll());
  EXPECT_FALSE(output.contains(QStringLiteral(".qml")) || output.contains(QStringLiteral("qrc:")))
      << output.toStdString();
  program.terminate();
  ASSERT_TRUE(program.waitForFinished(30'000)) << "the program did not end on SIGTERM";
  EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(program.exitCode(), SIGTERM);
}

}  // namespace
}  // namespace kivovpn::app
