// The desktop client's stand-in in the protection traffic tests, run inside a lab namespace as the
// owner's account; the test moves it into the client's program group.
//   serve <dir>   forks its program launcher first and writes <dir>/started; then answers each
//                 <dir>/request.<n> (lines "self|child tcp|udp <address> <port>", or "exit") with
//                 <dir>/reply.<n>, one round trip's Win32 code per line: "self" trips run in this
//                 process, "child" ones in a program started through the launcher.
//   trip <file> <tcp|udp> <address> <port>   one round trip, its code written to <file>.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/program_launcher.h"
#include "windows/runner/platform/network/testing/lab_socket.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A blocked trip fails within this; an allowed one takes a millisecond.
constexpr auto kTripBound = 1500ms;
// Bounds every wait, so that a client whose test died ends too.
constexpr int kPolls = 3000;
constexpr auto kPollInterval = 20ms;

// Written whole: the reader never sees half a file.
void WriteFile(const fs::path& path, const std::string& text) {
  const fs::path part = path.string() + ".part";
  std::ofstream(part) << text;
  std::error_code ignored;
  fs::rename(part, path, ignored);
}

std::optional<std::string> WaitForFile(const fs::path& path) {
  std::error_code ignored;
  for (int poll = 0; poll < kPolls; ++poll) {
    if (fs::exists(path, ignored)) {
      std::ifstream file(path);
      std::stringstream text;
      text << file.rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

uint32_t Trip(const std::string& protocol, const std::string& address, const std::string& port) {
  LabTrip trip;
  trip.protocol = protocol == "udp" ? LabProtocol::kUdp : LabProtocol::kTcp;
  trip.address = address;
  trip.port = static_cast<uint16_t>(std::stoul(port));
  trip.bound = kTripBound;
  return LabRoundTrip(trip);
}

int Serve(const fs::path& dir, ProgramLauncher& launcher) {
  const auto self = TryGetModulePath();
  if (!self) return 1;
  WriteFile(dir / "started", std::to_string(launcher.Pid()));
  for (int n = 1;; ++n) {
    const auto request = WaitForFile(dir / ("request." + std::to_string(n)));
    if (!request || *request == "exit\n") return request ? 0 : 1;
    std::vector<std::future<uint32_t>> trips;
    std::istringstream lines(*request);
    for (std::string who, protocol, address, port; lines >> who >> protocol >> address >> port;) {
      if (who == "self") {
        trips.push_back(std::async(std::launch::async, Trip, protocol, address, port));
        continue;
      }
      const fs::path result =
          dir / ("child." + std::to_string(n) + "." + std::to_string(trips.size()));
      uint32_t pid = 0;
      const uint32_t launched =
          launcher.Launch({self->string(), "trip", result.string(), protocol, address, port}, pid);
      trips.push_back(std::async(std::launch::deferred, [launched, result]() -> uint32_t {
        if (launched != kErrorSuccess) return launched;
        const auto code = WaitForFile(result);
        return code ? static_cast<uint32_t>(std::stoul(*code)) : kErrorTimeout;
      }));
    }
    std::string reply;
    for (auto& trip : trips) reply += std::to_string(trip.get()) + "\n";
    WriteFile(dir / ("reply." + std::to_string(n)), reply);
  }
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 5 && args[0] == "trip") {
    WriteFile(args[1], std::to_string(Trip(args[2], args[3], args[4])));
    return 0;
  }
  if (args.size() != 2 || args[0] != "serve") return 2;
  // Forked first, while this process has one thread and sits in its account's own group.
  uint32_t error = kErrorSuccess;
  const auto launcher = ProgramLauncher::Start(error);
  if (!launcher) return 1;
  return Serve(args[1], *launcher);
}

}  // namespace
}  // namespace kivovpn::platform

int main(int argc, char** argv) {
  return kivovpn::platform::Run(std::vector<std::string>(argv + 1, argv + argc));
}
