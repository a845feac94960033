// Start-up of the real kivovpn_windows, run by hand under an X server: time from starting the
// process to its first presented frame, and its resident memory then. With the test application
// module, which reports both itself; with --real-module, the product's data/app.so, watched from
// outside: the first drawing in the program's window on the X server, and the program's resident
// memory and CPU time read at that moment, after which the program is ended (SIGTERM: it has no
// other way in from outside). Usage: xvfb-run -a client_startup_benchmark [--real-module] [runs]
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/client/host/bench/first_frame_watch.h"
#include "windows/runner/client/host/testing/host_test_protocol.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace kivovpn;

struct Figures {
  long long start_to_frame_ms = -1;
  long long rss_kb = -1;
  // With --real-module: the CPU time the program's threads had spent by then, which a busy
  // machine stretches less than the time from start.
  long long cpu_ms = -1;
};

QProcessEnvironment ProgramEnvironment(const platform::TempRoot& root) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("KIVOVPN_ROOT", QString::fromStdString(root.path().string()));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root.path() / "config").string()));
  environment.remove("XDG_RUNTIME_DIR");
  return environment;
}

// VmRSS of the process in kB, -1 when it cannot be read.
long long ResidentKilobytes(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));  // "<n> kB"
  }
  return -1;
}

// CPU time in ms of the process's running threads (their schedstat), -1 when it cannot be read.
long long CpuMilliseconds(int64_t pid) {
  std::error_code error;
  long long nanoseconds = 0;
  bool read = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long on_cpu = 0;
    if (schedstat >> on_cpu) {
      nanoseconds += on_cpu;
      read = true;
    }
  }
  return read ? nanoseconds / 1'000'000 : -1;
}

Figures RunOnce(const platform::TempRoot& root, const fs::path& program, int run) {
  const fs::path report = root.path() / ("report" + std::to_string(run));
  QProcess process;
  process.setProcessEnvironment(ProgramEnvironment(root));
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

Figures RunWatched(const platform::TempRoot& root, const fs::path& program,
                   client::bench::FirstFrameWatch& watch) {
  QProcess process;
  process.setProcessEnvironment(ProgramEnvironment(root));
  const auto started = std::chrono::steady_clock::now();
  process.start(QString::fromStdString(program.string()), {});
  if (!process.waitForStarted()) return {};
  Figures figures;
  const auto frame = watch.WaitForFirstFrame(process.processId(), std::chrono::seconds(60), [&] {
    return process.state() == QProcess::NotRunning;
  });
  if (frame) {
    figures.rss_kb = ResidentKilobytes(process.processId());
    figures.cpu_ms = CpuMilliseconds(process.processId());
    figures.start_to_frame_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(*frame - started).count();
  }
  process.terminate();
  if (!process.waitForFinished(30'000)) return {};
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const bool real_module = argc > 1 && std::strcmp(argv[1], "--real-module") == 0;
  const int first_free = real_module ? 2 : 1;
  const int runs = argc > first_free ? std::max(1, std::atoi(argv[first_free])) : 5;
  platform::TempRoot root;
  const fs::path folder = root.path() / "opt/KivoVPN";
  fs::create_directories(folder / "data");
  fs::copy_file(KIVOVPN_CLIENT_PROGRAM, folder / "kivovpn_windows");
  fs::copy_file(real_module ? KIVOVPN_APP_MODULE : KIVOVPN_HOST_TEST_MODULE,
                folder / "data/app.so");
  fs::create_directories(root.paths().SessionRun(0).parent_path());
  std::unique_ptr<client::bench::FirstFrameWatch> watch;
  if (real_module) {
    std::string error;
    watch = client::bench::FirstFrameWatch::Connect(error);
    if (!watch) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  std::vector<Figures> all;
  for (int run = 0; run < runs; ++run) {
    const Figures figures = watch ? RunWatched(root, folder / "kivovpn_windows", *watch)
                                  : RunOnce(root, folder / "kivovpn_windows", run);
    std::printf("run %d: start to first frame %lld ms, resident %lld kB", run,
                figures.start_to_frame_ms, figures.rss_kb);
    if (figures.cpu_ms >= 0) std::printf(", CPU time %lld ms", figures.cpu_ms);
    std::printf("\n");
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
