// How long the real kivovpn_windows with the real data/app.so takes from its start to the first
// frame of the connection page: each run starts the program from a program folder in a fresh
// temporary root, drawing in software, and reads the time of the "kivovpn.ui" line the page logs
// when that frame is swapped from the message pattern's process time. One warm-up run, then the
// median of the runs asked for (10 by default). Run under an X server: scripts/bench.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "app/testing/trace_file.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMarker[] = "kivovpn.ui|";
constexpr char kFirstFrame[] = "connection page first frame swapped";
constexpr int kRunLimitMs = 60'000;

// Seconds from the program's start to the page's first frame, or none when it did not come.
std::optional<double> OneRun() {
  kivovpn::platform::TempRoot root;
  if (kivovpn::app::testing::PrepareTraceFile(root).empty()) {
    std::cerr << "the test user's home could not be made (run as root)\n";
    return std::nullopt;
  }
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
  environment.insert("QT_QUICK_BACKEND", "software");
  environment.insert("QT_MESSAGE_PATTERN", "%{category}|%{time process}|%{message}");
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(QString::fromStdString((folder / "kivovpn_windows").string()), {});
  if (!program.waitForStarted()) return std::nullopt;

  std::optional<double> seconds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
  QByteArray pending;
  while (!seconds && program.state() != QProcess::NotRunning &&
         std::chrono::steady_clock::now() < deadline) {
    program.waitForReadyRead(100);
    pending += program.readAll();
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const QString line = QString::fromUtf8(pending.left(end));
      pending.remove(0, end + 1);
      if (line.startsWith(kMarker) && line.endsWith(kFirstFrame)) {
        seconds = line.section('|', 1, 1).trimmed().toDouble();
      }
    }
  }
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  if (!program.waitForFinished(10'000)) {
    program.kill();
    program.waitForFinished();
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!OneRun()) {
    std::cerr << "the warm-up run showed no first frame\n";
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const std::optional<double> seconds = OneRun();
    if (!seconds) {
      std::cerr << "run " << i + 1 << " showed no first frame\n";
      return 1;
    }
    std::cout << "run " << i + 1 << ": " << *seconds * 1000 << " ms\n";
    times.push_back(*seconds);
  }
  std::sort(times.begin(), times.end());
  const double median = times.size() % 2 == 1
                            ? times[times.size() / 2]
                            : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::cout << "median of " << runs << " runs to the connection page's first frame: "
            << median * 1000 << " ms\n";
  return 0;
}
