// Start-up of the real kivovpn_windows with the test application module, run by hand under an X
// server: time from starting the process to its first presented frame, and its resident memory
// then. Usage: xvfb-run -a client_startup_benchmark [runs]
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/client/host/testing/host_test_protocol.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace kivovpn;

struct Figures {
  long long start_to_frame_ms = -1;
  long long rss_kb = -1;
};

Figures RunOnce(const platform::TempRoot& root, const fs::path& program, int run) {
  const fs::path report = root.path() / ("report" + std::to_string(run));
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("KIVOVPN_ROOT", QString::fromStdString(root.path().string()));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root.path() / "config").string()));
  environment.remove("XDG_RUNTIME_DIR");
  process.setProcessEnvironment(environment);
  const auto started = std::chrono::steady_clock::now().time_since_epoch();
  process.start(QString::fromStdString(program.string()),
                {QString(client::testing::kScenarioArgument) + "bench",
                 QString(client::testing::kReportArgument) + QString::fromStdString(report.string())});
  if (!process.waitForFinished(60'000) || process.exitCode() != 0) return {};
  Figures figures;
  std::ifstream file(report);
  for (std::string key, value; file >> key;) {
    std::getline(file, value);
    if (key == "frame-ms") {
      figures.start_to_frame_ms =
          std::stoll(value) - std::chrono::duration_cast<std::chrono::milliseconds>(started).count();
    } else if (key == "rss") {
      figures.rss_kb = std::stoll(value);  // "<n> kB"
    }
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  platform::TempRoot root;
  const fs::path folder = root.path() / "opt/KivoVPN";
  fs::create_directories(folder / "data");
  fs::copy_file(KIVOVPN_CLIENT_PROGRAM, folder / "kivovpn_windows");
  fs::copy_file(KIVOVPN_HOST_TEST_MODULE, folder / "data/app.so");
  fs::create_directories(root.paths().SessionRun(0).parent_path());

  std::vector<Figures> all;
  for (int run = 0; run < runs; ++run) {
    const Figures figures = RunOnce(root, folder / "kivovpn_windows", run);
    std::printf("run %d: start to first frame %lld ms, resident %lld kB\n", run,
                figures.start_to_frame_ms, figures.rss_kb);
    if (figures.start_to_frame_ms < 0) return 1;
    all.push_back(figures);
  }
  std::sort(all.begin(), all.end(),
            [](const Figures& a, const Figures& b) { return a.start_to_frame_ms < b.start_to_frame_ms; });
  const Figures& median = all[all.size() / 2];
  std::printf("median: %lld ms to the first frame, %lld kB resident\n", median.start_to_frame_ms,
              median.rss_kb);
  return 0;
}
