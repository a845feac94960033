// The desktop's address opener in the program tests: put on the client's PATH as "xdg-open", it
// does what a browser would do with the address it gets, and what a leak would need: a TCP round
// trip to the address's host and port, a UDP one, and DNS by UDP on 53 and by TCP on 853. It
// writes the address, its cgroup and each trip's Win32 code to "opened" beside itself:
//   url <address>
//   cgroup 0::<path>
//   tcp|udp|dns|dns-tls <code>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/network/testing/lab_socket.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

// A blocked trip fails within this; an allowed one takes a millisecond.
constexpr std::chrono::milliseconds kTripBound{1500};

std::string Trip(LabProtocol protocol, const std::string& host, uint16_t port) {
  LabTrip trip;
  trip.protocol = protocol;
  trip.address = host;
  trip.port = port;
  trip.bound = kTripBound;
  return std::to_string(LabRoundTrip(trip));
}

std::string OwnCgroup() {
  std::ifstream file("/proc/self/cgroup");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("0::")) return line;
  }
  return "?";
}

int Run(int argc, char** argv) {
  const auto self = TryGetModulePath();
  if (argc != 2 || !self) return 2;
  // Only the addresses the tests open: "http://<IPv4 address>:<port>/<path>".
  const std::string url = argv[1];
  unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
  if (std::sscanf(url.c_str(), "http://%u.%u.%u.%u:%u/", &a, &b, &c, &d, &port) != 5 ||
      port == 0 || port > 65535) {
    return 2;
  }
  const std::string host = std::to_string(a) + "." + std::to_string(b) + "." +
                           std::to_string(c) + "." + std::to_string(d);
  std::ostringstream report;
  report << "url " << url << "\ncgroup " << OwnCgroup() << "\n";
  report << "tcp " << Trip(LabProtocol::kTcp, host, static_cast<uint16_t>(port)) << "\n";
  report << "udp " << Trip(LabProtocol::kUdp, host, static_cast<uint16_t>(port)) << "\n";
  report << "dns " << Trip(LabProtocol::kUdp, host, 53) << "\n";
  report << "dns-tls " << Trip(LabProtocol::kTcp, host, 853) << "\n";
  // Written whole: the test never reads half a report.
  const fs::path opened = self->parent_path() / "opened";
  std::ofstream(opened.string() + ".part") << report.str();
  std::error_code error;
  fs::rename(opened.string() + ".part", opened, error);
  return error ? 1 : 0;
}

}  // namespace
}  // namespace kivovpn::platform

int main(int argc, char** argv) { return kivovpn::platform::Run(argc, argv); }
