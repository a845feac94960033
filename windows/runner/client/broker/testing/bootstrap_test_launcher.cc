// Test support: a stand-in for kivovpn-runtime's --prepare-runtime side of the portable bootstrap,
// with the misbehaviours the client must refuse, and the broker it starts.
//
//   bootstrap_test_launcher --prepare-runtime <client pid> <token> <scenario> <root> <broker>
//   bootstrap_test_launcher --broker <client pid>
//
// Scenarios: ok, pieces (the request one byte at a time), bad-magic, version-2, pid-mismatch,
// error-1223 (no broker), exit-early (ends before connecting). The broker program is started as
// given, so a test chooses where it lies. Exit code 0 when the client answered "KIVB"; a failed
// step is also noted in <root>/bootstrap_test_launcher.log for the test to read.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/common/runtime/bootstrap_request.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"

namespace {

using namespace kivovpn;

// How long either role waits for the other side at most.
constexpr uint64_t kWaitMs = 60000;

// Notes the failed step in the log file as well: the launcher runs without a standard error for
// the test to read.
int Failed(const std::string& log_path, int code, const char* step, uint32_t error) {
  std::fprintf(stderr, "bootstrap_test_launcher: %s failed (%u)\n", step, error);
  if (std::FILE* log = std::fopen(log_path.c_str(), "a")) {
    std::fprintf(log, "%s failed (%u)\n", step, error);
    std::fclose(log);
  }
  return code;
}

uint32_t ParsePid(std::string_view text) {
  uint32_t pid = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return status == std::errc() && end == text.data() + text.size() ? pid : 0;
}

// The broker stand-in lives as long as the client does.
int RunBroker(uint32_t client_pid) {
  uint32_t error = 0;
  const auto client = platform::ProcessRef::Open(client_pid, error);
  if (client) client->Wait(kWaitMs);
  return 0;
}

int RunLauncher(uint32_t client_pid, std::string_view token, std::string_view scenario,
                const std::string& root, const std::string& broker_program) {
  if (scenario == "exit-early") return 0;
  const std::string log = root + "/bootstrap_test_launcher.log";
  const platform::SystemPaths paths(root);
  const platform::Clock& clock = platform::SystemClock();
  uint32_t error = 0;
  // The client serves the pipe in its account's runtime folder, which is checked before root
  // connects there.
  const auto client = platform::ProcessRef::Open(client_pid, error);
  const auto account = client ? client->EffectiveAccount() : std::nullopt;
  if (!account) return Failed(log, 2, "reading the client's account", error);
  const std::string name = runtime::PortableBootstrapPipeName(client_pid, token);
  const auto pipe = platform::PipeClient::OpenUserPipe(paths, name, account->uid(),
                                                       clock.NowMs() + kWaitMs, clock, error);
  if (!pipe) return Failed(log, 2, "opening the pipe", error);
  if (pipe->PeerProcessId() != client_pid) return Failed(log, 2, "the server check", 0);

  runtime::BootstrapRequest request{runtime::kBootstrapMagic, runtime::kBootstrapVersion, 0, 0,
                                    runtime::kBrokerHandlePassed};
  std::unique_ptr<platform::ProcessRef> broker;
  if (scenario == "error-1223") {
    request.error = platform::kErrorCancelled;
    request.broker_handle = 0;
  } else {
    const std::array<std::string, 2> arguments = {"--broker", std::to_string(client_pid)};
    broker = platform::SystemElevatedLauncher()->Launch(broker_program, arguments, {}, error);
    if (!broker) return Failed(log, 3, "starting the broker", error);
    request.broker_pid = broker->Identity().pid;
  }
  if (scenario == "bad-magic") request.magic = 0x4256494A;
  if (scenario == "version-2") request.version = 2;
  if (scenario == "pid-mismatch") request.broker_pid = platform::CurrentProcessId();

  const auto bytes = runtime::EncodeBootstrapRequest(request);
  const uint64_t deadline = clock.NowMs() + kWaitMs;
  const std::span<const uint8_t> all(bytes);
  const size_t first = scenario == "pieces" ? 1 : all.size();
  error = broker ? pipe->WriteWithHandle(all.first(first), broker->Handle().handle, {}, deadline)
                 : pipe->Write(all.first(first), {}, deadline);
  for (size_t at = first; error == 0 && at < all.size(); ++at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    error = pipe->Write(all.subspan(at, 1), {}, deadline);
  }
  if (error != 0) return Failed(log, 4, "writing the request", error);

  std::array<uint8_t, runtime::kBootstrapAnswerSize> answer{};
  error = pipe->Read(answer, {}, deadline);
  if (error != 0 || answer != runtime::BootstrapAnswer()) {
    return Failed(log, 5, "the answer", error);
  }
  if (broker) broker->Wait(kWaitMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--broker") return RunBroker(ParsePid(args[1]));
  if (args.size() == 6 && args[0] == "--prepare-runtime") {
    return RunLauncher(ParsePid(args[1]), args[2], args[3], std::string(args[4]),
                       std::string(args[5]));
  }
  std::fprintf(stderr, "usage: see the head of bootstrap_test_launcher.cc\n");
  return 87;
}
