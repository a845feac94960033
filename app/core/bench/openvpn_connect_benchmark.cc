// The OpenVPN road through the whole stack: the real kivovpn_windows with the driver as its module
// beside the real service in a lab's client namespace, the local account service on that
// namespace's loopback signing with the authority of a real OpenVPN 2.6 server in the server
// namespace, the kill switch on. Run by hand, as root, while no tunnel test runs:
//   build/default/app/testing/driver/app_openvpn_connect_benchmark [rounds] 2>/dev/null
// Each of `rounds` rounds (default 20) quick-connects over OpenVPN, the profile answered at once,
// timing the "connected" notification and the first echo the server answers through the tunnel
// (pings from the client namespace all along), then quick-connects again to disconnect. It prints
// the median, least and most milliseconds of both and the road's stages from the module's trace
// file (the token and the checks before the protection, its preparation, the device and the
// certificate request, the profile, the native import and connect). Everything it made goes when
// it ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/driver/testing/connect_world.h"
#include "app/tests/trace_file.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
namespace trace_file = app::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPingTry{25};
constexpr milliseconds kRoundBound{15'000};
constexpr char kAcknowledged[] = "area=openvpn event=native_connect_acknowledged";

// The module's own events, in the road's order; each stage runs from one to the next.
struct Stage {
  const char* name;
  const char* from;  // null: from the command's sending
  const char* to;
};
constexpr Stage kStages[] = {
    {"token and checks", nullptr, "event=network_protection_prepare_started"},
    {"protection preparation", "event=network_protection_prepare_started",
     "event=network_protection_prepare_succeeded"},
    {"device and CSR", "event=profile_enrollment_started", "event=local_identity_ready"},
    {"profile", "event=local_identity_ready", "event=api_activation_received"},
    {"importAndConnect", "event=native_connect_started", "event=native_connect_acknowledged"},
};

int64_t Us(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// Microseconds since the epoch of a trace line's "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
std::optional<int64_t> LineTime(const std::string& line) {
  int year = 0;
  unsigned month = 0, day = 0;
  int hours = 0, minutes = 0, seconds = 0, micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d.%6dZ", &year, &month, &day, &hours,
                  &minutes, &seconds, &micros) != 7) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const sys_days date{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)};
  const auto time = date + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
                    std::chrono::seconds(seconds) + microseconds(micros);
  return duration_cast<microseconds>(time.time_since_epoch()).count();
}

std::optional<int64_t> FirstTime(const std::vector<std::string>& lines, const char* event) {
  for (const std::string& line : lines) {
    if (line.find(event) != std::string::npos) return LineTime(line);
  }
  return std::nullopt;
}

class Rounds {
 public:
  Rounds(testing::ConnectWorld& world, fs::path trace) : world_(world), trace_(std::move(trace)) {}

  bool Run(int round) {
    testing::DriverClient& client = world_.client();
    const size_t trace_before = trace_file::ReadTraceLines(trace_).size();
    const size_t events_before = client.peer->events().size();

    std::atomic<bool> answered = false;
    Clock::time_point answered_at;
    const int64_t sent_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const Clock::time_point sent = Clock::now();
    const std::string address = world_.openvpn_server().server_tunnel_address();
    std::thread pinger([&] {
      platform::RunInNamespaceThread(world_.lab().client(), [&] {
        while (Clock::now() - sent < kRoundBound) {
          const Clock::time_point tried = Clock::now();
          if (platform::LabPing(address, kPingTry) == platform::kErrorSuccess) {
            answered_at = Clock::now();
            answered = true;
            return;
          }
          // A refused send comes back at once: no busy loop.
          if (Clock::now() - tried < milliseconds(5)) std::this_thread::sleep_for(milliseconds(5));
        }
      });
    });
    std::string failure;
    const bool connected_reply =
        client.peer->Call("controller.quickConnect", Json::object(), failure).has_value();
    pinger.join();
    const Json state = client.Call("controller.state");
    if (!connected_reply || state.value("status", "") != "connected" || !answered) {
      std::fprintf(stderr, "round %d: %s %s ping %s\n", round, failure.c_str(),
                   state.dump().c_str(), answered ? "answered" : "unanswered");
      const std::vector<Json>& events = client.peer->events();
      for (size_t i = events_before; i < events.size(); ++i) {
        if (events[i].value("event", "") == "trace") {
          std::fprintf(stderr, "  %s\n", events[i].dump().c_str());
        }
      }
      return false;
    }
    // The notification that carried the connected state: the first change after the connect's
    // acknowledgement.
    const std::vector<Json>& events = client.peer->events();
    std::optional<Clock::time_point> notified;
    bool acknowledged = false;
    for (size_t i = events_before; i < events.size() && !notified; ++i) {
      acknowledged |= testing::IsTrace(events[i], "openvpn", "native_connect_acknowledged");
      if (acknowledged && events[i].value("event", "") == "changed") {
        notified = client.peer->event_time(i);
      }
    }
    if (!notified) {
      std::fprintf(stderr, "round %d: no connected notification\n", round);
      return false;
    }
    Add("to the connected notification", Us(*notified - sent));
    Add("to the first answered ping", Us(answered_at - sent));

    std::vector<std::string> lines;
    for (int poll = 0; poll < 300; ++poll) {
      lines = trace_file::ReadTraceLines(trace_);
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(trace_before, lines.size())));
      if (trace_file::CountLinesWith(lines, kAcknowledged) > 0) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    for (const Stage& stage : kStages) {
      const std::optional<int64_t> from =
          stage.from ? FirstTime(lines, stage.from) : std::optional<int64_t>(sent_us);
      const std::optional<int64_t> to = FirstTime(lines, stage.to);
      if (from && to) Add(std::string("  ") + stage.name, *to - *from);
    }
    if (!client.peer->Call("controller.quickConnect", Json::object(), failure)) {
      std::fprintf(stderr, "round %d: disconnect: %s\n", round, failure.c_str());
      return false;
    }
    const Json after = client.Call("controller.state");
    if (after.value("status", "") != "disconnected") {
      std::fprintf(stderr, "round %d: after the disconnect %s\n", round, after.dump().c_str());
      return false;
    }
    return true;
  }

  void Print(int rounds) {
    std::printf(
        "%d OpenVPN quick connects with the kill switch on, milliseconds: median (least .. most)\n",
        rounds);
    for (const std::string& name : order_) {
      std::vector<int64_t>& values = values_[name];
      std::sort(values.begin(), values.end());
      std::printf("  %-40s %7.1f (%.1f .. %.1f)%s\n", name.c_str(),
                  static_cast<double>(values[values.size() / 2]) / 1000,
                  static_cast<double>(values.front()) / 1000,
                  static_cast<double>(values.back()) / 1000,
                  values.size() == static_cast<size_t>(rounds) ? "" : "  (not every round)");
    }
  }

 private:
  // In microseconds.
  void Add(const std::string& name, int64_t us) {
    if (!values_.contains(name)) order_.push_back(name);
    values_[name].push_back(us);
  }

  testing::ConnectWorld& world_;
  fs::path trace_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<int64_t>> values_;
};

int Run(int rounds) {
  testing::ConnectWorld world;
  fs::path trace;
  world.Build(KIVOVPN_APP_DRIVER,
              [&](host::testing::ServiceInNamespace& service) {
                trace = trace_file::PrepareTraceFile(service.root());
              },
              {.openvpn_server = true});
  if (!world.built() || trace.empty()) {
    std::fprintf(stderr, "no connect road in a lab here (run as root)\n");
    return 2;
  }
  testing::DriverClient& client = world.client();
  client.disconnects_at_end = true;
  client.Call("controller.initialize");
  client.Call("controller.setKillSwitch", {{"on", true}});
  client.Call("controller.setProtocolPreference", {{"preference", "openvpn"}});
  if (world.SignIn().empty()) {
    std::fprintf(stderr, "the sign-in failed\n");
    return 1;
  }
  Rounds measured(world, trace);
  for (int round = 1; round <= rounds; ++round) {
    if (!measured.Run(round)) return 1;
  }
  measured.Print(rounds);
  return 0;
}

}  // namespace
}  // namespace kivovpn::app::driver

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  return kivovpn::app::driver::Run(rounds);
}
