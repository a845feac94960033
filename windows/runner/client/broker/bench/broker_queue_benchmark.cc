// A status call from the desktop client's queue to its delivered answer, beside the raw broker
// round trip, against the real installed service. Run by hand, as root:
//   broker_queue_benchmark [calls]
// It installs kivovpn-service under our service manager in a private machine root with the
// broker client program beside it as kivovpn_windows (both signed), and prints both medians.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/tests/install_folder.h"
#include "windows/runner/service/host/tests/running_program.h"

namespace {

namespace fs = std::filesystem;
using namespace kivovpn;

constexpr int kDefaultCalls = 2000;
// Signature verdicts are kept only for files whose times are a few seconds old, as an installed
// copy's are; the programs were signed just now.
constexpr auto kSettleTime = std::chrono::seconds(5);

int Benchmark(int calls) {
  const platform::TempRoot root;
  const fs::path folder = root.paths().ProgramFiles() / "KivoVPN";
  const fs::path service = folder / "kivovpn-service";
  const fs::path client = folder / "kivovpn_windows";
  if (const ::testing::AssertionResult staged =
          host::testing::StageInstallFolder(root, folder, service, client);
      !staged) {
    return std::printf("cannot stage the programs: %s\n", staged.message()), 2;
  }
  const integrity::test_signing::TestSigner signer(root.path() / "signing", "KivoVPN Bench");
  signer.InstallAnchor(root.paths());
  for (const fs::path& program : {service, client}) {
    if (const std::string error = signer.Sign(program); !error.empty()) {
      return std::printf("signing failed: %s\n", error.c_str()), 2;
    }
  }
  const std::string environment = "KIVOVPN_ROOT='" + root.path().string() + "' exec ";
  if (host::testing::RunCommand(environment + "'" + service.string() +
                                "' --kivovpn-install-service")
          .code != platform::kErrorSuccess) {
    host::UninstallService(root.paths());
    return std::printf("install failed\n"), 2;
  }
  std::this_thread::sleep_for(kSettleTime);
  const host::testing::ProgramRun run = host::testing::RunCommand(
      environment + "'" + client.string() + "' time installed " + std::to_string(calls));
  for (const std::string& line : run.lines) std::printf("%s\n", line.c_str());
  host::UninstallService(root.paths());
  return run.code == platform::kErrorSuccess ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc == 2 ? std::atoi(argv[1]) : kDefaultCalls;
  const int code = Benchmark(calls > 0 ? calls : kDefaultCalls);
  std::fflush(stdout);
  return code;
}
