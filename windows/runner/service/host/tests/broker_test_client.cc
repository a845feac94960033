// The desktop client's stand-in in the broker tests, installed as kivovpn_windows beside the real
// kivovpn-service. It prints its pid, waits for its broker's endpoint (printing "access denied"
// and giving up when the server refuses it) and plays one part:
//   serve    another process (a second copy of it) is dropped; a request; broker.shutdown
//   leave    ends as soon as the broker serves
//   hold     waits to be killed
//   intrude  (the second copy) connects, asks, and must get no reply
//   ask      one request to whichever server publishes the endpoint; prints the reply's status
//   relay <requests> <replies>
//            sends each encoded request of the first file on a fresh connection and writes the
//            encoded replies to the second
//   time <requests> <replies>
//            as relay, and prints the microseconds of each exchange, from opening its connection to
//            the reply's acknowledgement
//   silent   connects, prints "connected", sends nothing; prints how the wait for a reply ended
//   launch   forks its program launcher first; a request; starts `sleep` through the launcher and
//            prints the launcher's and the program's pids; broker.shutdown once <root>/go exists
//            (a broker answers it, the service does not)
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/little_endian.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/program_launcher.h"

namespace kivovpn::host {
namespace {

using namespace std::chrono_literals;

// Bounds the waits of a client whose broker never comes, so that a failing test still ends.
constexpr int kEndpointPolls = 3000;
constexpr auto kPollInterval = 20ms;

int Fail(std::string_view why) {
  std::printf("failed: %.*s\n", static_cast<int>(why.size()), why.data());
  return 2;
}

// The broker's pipe, found through the endpoint record as the desktop client finds it.
std::unique_ptr<platform::PipeConnection> OpenBroker(const platform::SystemPaths& paths) {
  for (int poll = 0; poll < kEndpointPolls; ++poll) {
    uint32_t error = platform::kErrorSuccess;
    const auto record = broker_pipe::ReadBrokerEndpoint(paths, error);
    if (record) {
      auto pipe = platform::PipeClient::Open(paths, broker_pipe::FormatBrokerPipeName(*record), 0,
                                             platform::SystemClock(), error);
      if (pipe) return pipe;
      // A refusal is final, as the desktop client takes it.
      if (error == platform::kErrorAccessDenied) {
        std::printf("access denied\n");
        std::fflush(stdout);
        return nullptr;
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return nullptr;
}

// One encoded request on a fresh connection: the reply's bytes, acknowledged; false when none came.
bool Exchange(const platform::SystemPaths& paths, std::span<const uint8_t> request,
              platform::SecretBytes& reply) {
  const broker_pipe::PipeTiming timing{platform::SystemClock()};
  const auto pipe = OpenBroker(paths);
  if (!pipe) return false;
  if (broker_pipe::WriteBrokerFrame(*pipe, {}, request, 0, timing) != platform::kErrorSuccess ||
      broker_pipe::ReadBrokerFrame(*pipe, {}, reply, 0, timing) != platform::kErrorSuccess) {
    return false;
  }
  broker_pipe::WriteBrokerAcknowledgement(*pipe, {}, 0, timing);
  return true;
}

// One request without arguments: the decoded reply (kInvalid when none came).
codec::DecodedEnvelope Call(const platform::SystemPaths& paths, std::string_view method) {
  const codec::MethodCallCodec codec;
  platform::SecretBytes reply;
  if (!Exchange(paths, codec.EncodeMethodCall(method, std::nullopt), reply)) return {};
  return codec.DecodeEnvelope(reply);
}

// The error's code, or for a success its boolean value or "success".
std::string Outcome(const codec::DecodedEnvelope& reply) {
  if (reply.kind == codec::EnvelopeKind::kError) return reply.error.code;
  if (const std::optional<bool> value = reply.result.AsBool()) return *value ? "true" : "false";
  return "success";
}

// Prints "<method> <outcome>"; false when no reply came.
bool Ask(const platform::SystemPaths& paths, std::string_view method) {
  const codec::DecodedEnvelope reply = Call(paths, method);
  if (reply.kind == codec::EnvelopeKind::kInvalid) return false;
  std::printf("%.*s %s\n", static_cast<int>(method.size()), method.data(), Outcome(reply).c_str());
  return true;
}

enum class ExchangeTimes { kQuiet, kPrinted };

// Sends each request of `requests` (records of a 4-byte little-endian length and the encoded
// request) on a fresh connection and writes the replies to `replies` in the same form.
int Relay(const platform::SystemPaths& paths, const std::filesystem::path& requests,
          const std::filesystem::path& replies, ExchangeTimes times) {
  std::ifstream in(requests, std::ios::binary);
  std::ofstream out(replies, std::ios::binary | std::ios::trunc);
  if (!in || !out) return Fail("relay files");
  std::array<uint8_t, 4> length{};
  while (in.read(reinterpret_cast<char*>(length.data()), length.size())) {
    std::vector<uint8_t> request(platform::LoadLe32(length, 0));
    if (!in.read(reinterpret_cast<char*>(request.data()),
                 static_cast<std::streamsize>(request.size()))) {
      return Fail("relay request");
    }
    platform::SecretBytes reply;
    const auto start = std::chrono::steady_clock::now();
    if (!Exchange(paths, request, reply)) return Fail("no reply");
    if (times == ExchangeTimes::kPrinted) {
      const auto took = std::chrono::steady_clock::now() - start;
      std::printf("%lld\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
    std::vector<uint8_t> size;
    platform::AppendLe32(size, static_cast<uint32_t>(reply.size()));
    out.write(reinterpret_cast<const char*>(size.data()),
              static_cast<std::streamsize>(size.size()));
    out.write(reinterpret_cast<const char*>(reply.data()),
              static_cast<std::streamsize>(reply.size()));
  }
  out.flush();
  return out ? 0 : Fail("relay write");
}

int Serve(const platform::SystemPaths& paths) {
  // Waits until the broker serves; the empty connection is simply closed again.
  if (!OpenBroker(paths)) return Fail("no broker");
  const auto self = platform::TryGetModulePath();
  if (!self) return Fail("own path");
  const std::string intruder = "exec '" + self->string() + "' intrude";
  const int intruder_status = std::system(intruder.c_str());
  if (intruder_status == -1 || WEXITSTATUS(intruder_status) != 0) return Fail("intruder answered");
  std::printf("intruder dropped\n");

  if (!Ask(paths, "wireguard.isConnected")) return Fail("wireguard.isConnected");

  const codec::DecodedEnvelope shutdown = Call(paths, "broker.shutdown");
  if (shutdown.kind != codec::EnvelopeKind::kSuccess) return Fail("broker.shutdown");
  std::printf("broker.shutdown success\n");
  return 0;
}

// Another process of the client's user: whatever it sends, the broker must not answer.
int Intrude(const platform::SystemPaths& paths) {
  const auto pipe = OpenBroker(paths);
  if (!pipe) return Fail("no broker");
  const broker_pipe::PipeTiming timing{platform::SystemClock()};
  const std::vector<uint8_t> request =
      codec::MethodCallCodec().EncodeMethodCall("broker.shutdown", std::nullopt);
  broker_pipe::WriteBrokerFrame(*pipe, {}, request, 0, timing);
  kivovpn::platform::SecretBytes reply;
  return broker_pipe::ReadBrokerFrame(*pipe, {}, reply, 0, timing) == platform::kErrorSuccess ? 1
                                                                                              : 0;
}

// The desktop client's way to open programs: through the launcher it forked before its broker
// moved it into the client's program group, so the program stays outside that group.
int Launch(const platform::SystemPaths& paths, platform::ProgramLauncher& launcher) {
  if (!Ask(paths, "wireguard.isConnected")) return Fail("wireguard.isConnected");
  uint32_t program = 0;
  if (launcher.Launch({"sleep", "60"}, program) != platform::kErrorSuccess) return Fail("launch");
  std::printf("launcher %u program %u\n", launcher.Pid(), program);
  std::fflush(stdout);
  std::error_code ignored;
  const std::filesystem::path go = paths.Root() / "go";
  for (int poll = 0; poll < kEndpointPolls && !std::filesystem::exists(go, ignored); ++poll) {
    std::this_thread::sleep_for(kPollInterval);
  }
  const codec::DecodedEnvelope shutdown = Call(paths, "broker.shutdown");
  if (shutdown.kind == codec::EnvelopeKind::kInvalid) return Fail("broker.shutdown");
  std::printf("broker.shutdown %s\n", shutdown.kind == codec::EnvelopeKind::kSuccess
                                          ? "success"
                                          : shutdown.error.code.c_str());
  return 0;
}

int Run(std::string_view part, const std::vector<std::string>& arguments) {
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  if (part == "intrude") return Intrude(paths);
  // Forked first, while this process has one thread and has not met its broker.
  std::unique_ptr<platform::ProgramLauncher> launcher;
  if (part == "launch") {
    uint32_t error = platform::kErrorSuccess;
    launcher = platform::ProgramLauncher::Start(error);
    if (!launcher) return Fail("launcher");
  }
  std::printf("%u\n", platform::CurrentProcessId());
  std::fflush(stdout);
  if (part == "serve") return Serve(paths);
  if (part == "launch") return Launch(paths, *launcher);
  if (part == "ask") return Ask(paths, "wireguard.isConnected") ? 0 : Fail("wireguard.isConnected");
  if ((part == "relay" || part == "time") && arguments.size() == 2) {
    return Relay(paths, arguments[0], arguments[1],
                 part == "time" ? ExchangeTimes::kPrinted : ExchangeTimes::kQuiet);
  }
  if (part == "leave") return OpenBroker(paths) ? 0 : Fail("no broker");
  if (part == "silent") {
    const auto pipe = OpenBroker(paths);
    if (!pipe) return Fail("no broker");
    std::printf("connected\n");
    std::fflush(stdout);
    const broker_pipe::PipeTiming timing{platform::SystemClock()};
    kivovpn::platform::SecretBytes reply;
    const uint32_t ended = broker_pipe::ReadBrokerFrame(*pipe, {}, reply, 0, timing);
    std::printf("ended %u\n", ended);
    return 0;
  }
  if (part == "hold") {
    for (int poll = 0; poll < kEndpointPolls; ++poll) std::this_thread::sleep_for(kPollInterval);
    return 0;
  }
  return Fail("unknown part");
}

}  // namespace
}  // namespace kivovpn::host

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int code = kivovpn::host::Run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  std::fflush(stdout);
  return code;
}
