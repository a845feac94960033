// The broker round trip through the installed service, measured from outside as the desktop client
// meets it: connect, request, reply, ACK1, close, for a read-only call. Run by hand, as root:
//   service_round_trip_benchmark [calls]
// It installs the real kivovpn-service under our service manager in a private machine root, with
// itself (padded to 10 MB and signed) as the desktop client beside it, runs the calls from that
// copy and prints the median and the 99th percentile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/service/host/tests/running_program.h"

namespace kivovpn::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultCalls = 2000;
// Warm-up: the service keeps a verdict only for a client file whose times are a few seconds old,
// as an installed client's are; the stand-in was signed just now.
constexpr auto kWarmUpTime = std::chrono::seconds(4);
constexpr uintmax_t kClientSize = 10 * 1024 * 1024;
// With the interval below, the wait for the endpoint sleeps at most 3000 x 20 ms, about 60
// seconds.
constexpr int kEndpointPolls = 3000;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr std::string_view kMethod = "wireguard.isConnected";

// Waits for the service to publish its endpoint: a failed read just means another poll, and its
// error is dropped. Empty once the polls run out.
std::optional<std::string> FindPipeName(const platform::SystemPaths& paths) {
  for (int poll = 0; poll < kEndpointPolls; ++poll) {
    uint32_t error = platform::kErrorSuccess;
    if (const auto record = broker_pipe::ReadBrokerEndpoint(paths, error)) {
      return broker_pipe::FormatBrokerPipeName(*record);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

// One whole call on a fresh connection; false when any step failed.
bool Call(const platform::SystemPaths& paths, const std::string& pipe_name,
          const std::vector<uint8_t>& request) {
  const broker_pipe::PipeTiming timing{platform::SystemClock()};
  std::unique_ptr<platform::PipeConnection> pipe;
  // Only a busy pipe is tried again, at once and without a sleep, so waiting for a free instance
  // counts in the call's time. Any other error ends the call.
  for (int attempt = 0; !pipe && attempt < 100000; ++attempt) {
    uint32_t error = platform::kErrorSuccess;
    pipe = platform::PipeClient::Open(paths, pipe_name, 0, platform::SystemClock(), error);
    if (!pipe && error != platform::kErrorPipeBusy) return false;
  }
  if (!pipe) return false;
  platform::SecretBytes reply;
  // The order is the protocol's, and && stops at the first step that fails. The reply is not
  // decoded here: one that holds bytes counts.
  return broker_pipe::WriteBrokerFrame(*pipe, {}, request, 0, timing) == platform::kErrorSuccess &&
         broker_pipe::ReadBrokerFrame(*pipe, {}, reply, 0, timing) == platform::kErrorSuccess &&
         broker_pipe::WriteBrokerAcknowledgement(*pipe, {}, 0, timing) == platform::kErrorSuccess &&
         !reply.empty();
}

// Takes values already in ascending order, at least one of them.
double Percentile(const std::vector<double>& sorted, double fraction) {
  // For 2000 values, 0.5 gives index 1000, the upper of the two middle ones; 1.0 would give 2000,
  // one past the end, and is held to 1999.
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
  return sorted[index];
}

// The client's part: runs in the signed copy beside the service.
int RunCalls(int calls) {
  // The parent run sets KIVOVPN_ROOT for this process, so the endpoint is looked for under the
  // private root.
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  const std::optional<std::string> pipe_name = FindPipeName(paths);
  // The comma drops printf's result and returns 2, the exit code by which the parent run knows a
  // failure.
  if (!pipe_name) return std::printf("no endpoint\n"), 2;
  // Encoded once, before any timing, and sent unchanged by each call.
  const std::vector<uint8_t> request = codec::MethodCallCodec().EncodeMethodCall(kMethod, {});
  // These calls follow one another without a pause and their times are thrown away; a failed one
  // already ends the run.
  for (const auto end = Clock::now() + kWarmUpTime; Clock::now() < end;) {
    if (!Call(paths, *pipe_name, request)) return std::printf("warm-up call failed\n"), 2;
  }
  std::vector<double> micros;
  // Room for all the samples up front, so that no growth of the vector disturbs the run.
  micros.reserve(static_cast<size_t>(calls));
  const auto all_start = Clock::now();
  for (int call = 0; call < calls; ++call) {
    const auto start = Clock::now();
    if (!Call(paths, *pipe_name, request)) return std::printf("call %d failed\n", call), 2;
    // The clock is read after Call has returned and its connection object is gone, so the close is
    // part of the sample.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Read before the sort. It also spans the loop's own work, so it is not just the sum of the
  // samples.
  const double total = std::chrono::duration<double>(Clock::now() - all_start).count();
  // The percentiles and the maximum, taken as the last element, rely on this order.
  std::sort(micros.begin(), micros.end());
  std::printf("%d calls of %.*s in %.2f s: median %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n",
              calls, static_cast<int>(kMethod.size()), kMethod.data(), total,
              Percentile(micros, 0.5), Percentile(micros, 0.9), Percentile(micros, 0.99),
              micros.back());
  return 0;
}

// Appends zero bytes up to the size: a 3 MB file gets 7 MB more to reach 10 MB. A file that is
// long enough stays as it is.
bool PadTo(const fs::path& file, uintmax_t size) {
  std::error_code error;
  const uintmax_t current = fs::file_size(file, error);
  if (error) return false;
  if (current >= size) return true;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  const std::string zeros(size - current, '\0');
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  return out.good();
}

// Removes the service whatever happened, so that no supervisor outlives the benchmark.
class InstalledService {
 public:
  InstalledService(std::string root, fs::path service)
      : root_(std::move(root)), service_(std::move(service)) {}
  // The result is dropped: a destructor has nobody to report it to.
  ~InstalledService() { Run("--kivovpn-uninstall-service"); }
  // A copy would uninstall the service a second time, at its own end.
  InstalledService(const InstalledService&) = delete;
  InstalledService& operator=(const InstalledService&) = delete;

  // An empty exit code never equals kErrorSuccess, so callers that compare the two take it as a
  // failure.
  std::optional<uint32_t> Run(const std::string& argument) const {
    // The paths stand in single quotes for the shell, so neither may hold one. With exec the
    // program replaces the shell and the code is its own.
    return testing::RunCommand("KIVOVPN_ROOT='" + root_ + "' exec '" + service_.string() + "' " +
                               argument)
        .code;
  }

 private:
  std::string root_;
  fs::path service_;
};

int Benchmark(int calls) {
  const std::optional<fs::path> self = platform::TryGetModulePath();
  if (!self) return std::printf("no own path\n"), 2;
  const platform::TempRoot root;
  if (!root.MakeUserHome(0)) return std::printf("no home for root (run as root)\n"), 2;
  const fs::path folder = root.paths().ProgramFiles() / "KivoVPN";
  const fs::path service = folder / "kivovpn-service";
  const fs::path client = folder / "kivovpn_windows";
  fs::create_directories(folder);
  // The folders' modes at creation depend on the umask; they are set here so that only the owner
  // can write.
  for (const fs::path& path : {root.paths().ProgramFiles(), folder}) {
    fs::permissions(path, fs::perms(0755));
  }
  const auto options = fs::copy_options::overwrite_existing;
  // The padding comes before the signing below, so that the signature is made over the file's
  // final bytes.
  if (!fs::copy_file(KIVOVPN_SERVICE_BINARY, service, options) ||
      !fs::copy_file(*self, client, options) || !PadTo(client, kClientSize)) {
    return std::printf("cannot stage the programs\n"), 2;
  }
  for (const fs::path& program : {service, client}) fs::permissions(program, fs::perms(0755));
  const integrity::test_signing::TestSigner signer(root.path() / "signing", "KivoVPN Bench");
  signer.InstallAnchor(root.paths());
  for (const fs::path& program : {service, client}) {
    if (const std::string error = signer.Sign(program); !error.empty()) {
      return std::printf("signing failed: %s\n", error.c_str()), 2;
    }
  }
  std::error_code error;
  std::printf("client %ju bytes, signed\n", static_cast<uintmax_t>(fs::file_size(client, error)));

  // Built before the installation runs, so that a failed one is uninstalled too. Declared after
  // root, it is destroyed first, while the service program is still on disk.
  const InstalledService installed(root.path().string(), service);
  if (installed.Run("--kivovpn-install-service") != platform::kErrorSuccess) {
    return std::printf("install failed\n"), 2;
  }
  const testing::ProgramRun run =
      testing::RunCommand("KIVOVPN_ROOT='" + root.path().string() + "' exec '" + client.string() +
                          "' --calls " + std::to_string(calls));
  // Printed whatever the exit code: on a failure these lines hold the reason.
  for (const std::string& line : run.lines) std::printf("%s\n", line.c_str());
  return run.code == platform::kErrorSuccess ? 0 : 2;
}

}  // namespace
}  // namespace kivovpn::host

int main(int argc, char** argv) {
  int code;
  // The form in which the benchmark starts its own signed copy; any other arguments run the whole
  // benchmark.
  if (argc == 3 && std::string_view(argv[1]) == "--calls") {
    code = kivovpn::host::RunCalls(std::atoi(argv[2]));
  } else {
    // atoi gives 0 for text that is no number, so "abc", 0 and negative counts all end up as the
    // default of 2000.
    const int calls = argc == 2 ? std::atoi(argv[1]) : kivovpn::host::kDefaultCalls;
    code = kivovpn::host::Benchmark(calls > 0 ? calls : kivovpn::host::kDefaultCalls);
  }
  std::fflush(stdout);
  return code;
}
