// The portable runtime's start and hand-off, timed by their moments, against the real service under
// our service manager. Run by hand, as root, on the default build:
//   runtime_handoff_benchmark [rounds]
// Each round makes a private machine root with the service installed and running (the real
// service, the stand-in installed client beside it) and a signed portable folder, then lets the
// portable client make one call twice: the first stages the runtime, the second finds it staged.
// A watcher reads the service's status and the lease every millisecond. Per round, and as medians:
//   first start   the launcher's start to the broker's answer, the runtime not yet staged
//   staged start  the same with the runtime staged
//   stop->serve   the installed service seen stopped to the broker's answer (staged run)
//   end->running  the broker seen ended to the service seen running again (staged run)
//   end->served   the broker seen ended to the installed client's first answered call
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/common/handoff/lease_journal.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/tests/install_folder.h"
#include "windows/runner/service/host/tests/running_program.h"
#include "windows/runner/update/runtime/tests/signed_portable_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace kivovpn;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRounds = 5;
// Signature verdicts are kept only for files whose times are a few seconds old, as a shipped
// folder's and an installed copy's are; the programs were signed just now.
constexpr auto kSettleTime = std::chrono::seconds(5);
constexpr auto kGiveUp = std::chrono::seconds(60);

double Ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The moments one call of the portable client shows.
struct CallMoments {
  Clock::time_point launcher_started;  // the client's line just before it starts the launcher
  Clock::time_point answered;          // the client's own moment of the broker's answer
  bool ok = false;
};

// Watches the installed service and the lease from a thread of its own while a call runs.
class Watcher {
 public:
  explicit Watcher(const platform::SystemPaths& paths) : paths_(paths) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Watcher() { Stop(); }
  // Ends the watch; the moments may be read after it.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::optional<Clock::time_point> service_stopped;
  std::optional<Clock::time_point> broker_ended;
  std::optional<Clock::time_point> service_running;  // again, after the broker ended

 private:
  void Run() {
    std::unique_ptr<platform::ServiceManager> manager;
    std::unique_ptr<platform::ServiceHandle> service;
    if (platform::ServiceManager::Open(paths_, platform::kScManagerConnect, manager) !=
            platform::kErrorSuccess ||
        manager->OpenService(runtime::kServiceName, platform::kServiceQueryStatus, service) !=
            platform::kErrorSuccess) {
      return;
    }
    kivovpn_handoff::LeaseJournal journal(paths_, platform::SystemClock(),
                                          platform::SystemSleeper());
    std::unique_ptr<platform::ProcessRef> broker;
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      platform::ServiceStatus status;
      if (service->QueryStatus(status) == platform::kErrorSuccess) {
        if (!service_stopped && status.current_state == platform::kServiceStopped) {
          service_stopped = now;
        }
        if (broker_ended && !service_running && status.current_state == platform::kServiceRunning) {
          service_running = now;
        }
      }
      // The lease is read without its lock, so that the watcher never delays the launcher; it is
      // replaced whole, so a read sees one record.
      if (!broker && (journal.IsOpen() || journal.Open(/*create=*/false, nullptr))) {
        kivovpn_handoff::PortableServiceLease lease;
        if (journal.Read(lease, nullptr) && lease.present &&
            lease.state == kivovpn_handoff::LeaseState::kBrokerRunning) {
          uint32_t error = 0;
          broker = platform::ProcessRef::Open(lease.processes[kivovpn_handoff::kBroker].process_id,
                                              error);
        }
      }
      if (broker && !broker_ended && !broker->IsAlive()) broker_ended = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  platform::SystemPaths paths_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class Round {
 public:
  bool Prepare() {
    const fs::path folder = root_.paths().ProgramFiles() / "KivoVPN";
    const fs::path service = folder / "kivovpn-service";
    installed_client_ = folder / "kivovpn_windows";
    if (const ::testing::AssertionResult staged =
            host::testing::StageInstallFolder(root_, folder, service, installed_client_);
        !staged) {
      return std::printf("cannot stage the programs: %s\n", staged.message()), false;
    }
    signer_.InstallAnchor(root_.paths());
    for (const fs::path& program : {service, installed_client_}) {
      if (const std::string error = signer_.Sign(program); !error.empty()) {
        return std::printf("signing failed: %s\n", error.c_str()), false;
      }
    }
    try {
      runtime_launcher::testing::WriteSignedPortableFolder(
          {KIVOVPN_RUNTIME_BINARY, KIVOVPN_SERVICE_BINARY, KIVOVPN_BROKER_CLIENT_PROGRAM},
          portable_, root_.path() / "signing-staging", signer_);
    } catch (const std::exception& error) {
      return std::printf("cannot make the portable folder: %s\n", error.what()), false;
    }
    fs::create_directories(root_.paths().SessionRun(0).parent_path());
    if (Run(service, "--kivovpn-install-service").code != platform::kErrorSuccess) {
      return std::printf("install failed\n"), false;
    }
    std::this_thread::sleep_for(kSettleTime);
    return true;
  }
  ~Round() { host::UninstallService(root_.paths()); }

  // One call of the portable client that starts the launcher.
  CallMoments PortableCall() {
    CallMoments moments;
    host::testing::RunningProgram call(Command(
        portable_ / "kivovpn_windows", "call portable wireguard isConnected allowed launch"));
    std::vector<std::string> lines;
    while (const auto line = call.ReadLine()) {
      const Clock::time_point now = Clock::now();
      if (line->starts_with("elevated kivovpn-runtime --prepare-runtime")) {
        moments.launcher_started = now;
      }
      long long answered_us = 0;
      if (std::sscanf(line->c_str(), "answered at %lld us", &answered_us) == 1) {
        moments.answered = Clock::time_point(std::chrono::microseconds(answered_us));
      }
      moments.ok = moments.ok || *line == "reply ok false thread=main";
      lines.push_back(*line);
    }
    call.Finish();
    if (!moments.ok) {
      for (const std::string& line : lines) std::printf("  | %s\n", line.c_str());
    }
    return moments;
  }

  // The moment the installed client's call is first answered, trying again until it is.
  std::optional<Clock::time_point> InstalledAnswer() const {
    const Clock::time_point give_up = Clock::now() + kGiveUp;
    while (Clock::now() < give_up) {
      if (Run(installed_client_, "ask").code == platform::kErrorSuccess) return Clock::now();
    }
    return std::nullopt;
  }

  const platform::SystemPaths& paths() const { return root_.paths(); }

 private:
  std::string Command(const fs::path& program, const std::string& arguments) const {
    return "KIVOVPN_ROOT='" + root_.path().string() + "' exec '" + program.string() + "' " +
           arguments;
  }
  host::testing::ProgramRun Run(const fs::path& program, const std::string& arguments) const {
    return host::testing::RunCommand(Command(program, arguments));
  }

  platform::TempRoot root_;
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Bench"};
  fs::path portable_ = root_.path() / "portable";
  fs::path installed_client_;
};

struct Figures {
  std::vector<double> first_start, staged_start, stop_to_serve, end_to_running, end_to_served;
};

bool MeasureRound(Figures& figures) {
  Round round;
  if (!round.Prepare()) return false;
  const CallMoments first = round.PortableCall();
  if (!first.ok) return std::printf("the first call failed\n"), false;
  // The first run's service comes back before the second call may take it over again.
  if (!round.InstalledAnswer()) return std::printf("the service did not come back\n"), false;

  Watcher watcher(round.paths());
  const CallMoments staged = round.PortableCall();
  if (!staged.ok) return std::printf("the staged call failed\n"), false;
  const std::optional<Clock::time_point> served = round.InstalledAnswer();
  watcher.Stop();
  if (!watcher.service_stopped || !watcher.broker_ended || !watcher.service_running || !served) {
    return std::printf("a moment was not seen\n"), false;
  }
  figures.first_start.push_back(Ms(first.answered - first.launcher_started));
  figures.staged_start.push_back(Ms(staged.answered - staged.launcher_started));
  figures.stop_to_serve.push_back(Ms(staged.answered - *watcher.service_stopped));
  figures.end_to_running.push_back(Ms(*watcher.service_running - *watcher.broker_ended));
  figures.end_to_served.push_back(Ms(*served - *watcher.broker_ended));
  std::printf(
      "round %zu: first start %.1f ms, staged start %.1f ms, stop->serve %.1f ms, "
      "end->running %.1f ms, end->served %.1f ms\n",
      figures.first_start.size(), figures.first_start.back(), figures.staged_start.back(),
      figures.stop_to_serve.back(), figures.end_to_running.back(), figures.end_to_served.back());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int asked = argc == 2 ? std::atoi(argv[1]) : kDefaultRounds;
  const int rounds = asked > 0 ? asked : kDefaultRounds;
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    if (!MeasureRound(figures)) return 2;
  }
  std::printf(
      "median of %d: first start %.1f ms, staged start %.1f ms, stop->serve %.1f ms, "
      "end->running %.1f ms, end->served %.1f ms\n",
      rounds, Median(figures.first_start), Median(figures.staged_start),
      Median(figures.stop_to_serve), Median(figures.end_to_running), Median(figures.end_to_served));
  return 0;
}
