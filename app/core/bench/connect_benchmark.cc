// The connect road through the whole stack: the real kivovpn_windows with the driver as its
// module beside the real service in a lab's client namespace, the local account service on that
// namespace's loopback, and in the server namespace a wireguard-go peer (or, with --openvpn, a
// real OpenVPN 2.6 server whose authority the account service signs with); the kill switch on.
// Run by hand, as root, while no tunnel test runs:
//   build/default/app/testing/driver/app_connect_benchmark [--openvpn] [rounds] 2>/dev/null
// Each of `rounds` rounds (default 20) quick-connects (the profile answered at once), timing the
// "connected" notification and the first echo the peer answers through the tunnel (pings from the
// client namespace all along), then quick-connects again to disconnect. It prints the median,
// least and most milliseconds of both, the road's stages from the module's trace file, and for
// WireGuard the service's own connect time from its native log. Everything it made goes when it
// ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/bench_samples.h"
#include "app/testing/driver/testing/connect_world.h"
#include "app/testing/trace_file.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
namespace trace_file = app::testing;
using bench::FirstTraceTimeUs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPingTry{25};
constexpr milliseconds kRoundBound{15'000};

// The module's own events, in the road's order; each stage runs from one to the next.
struct Stage {
  const char* name;
  const char* from;  // null: from the command's sending
  const char* to;
};
constexpr Stage kWireGuardStages[] = {
    {"token and checks", nullptr, "event=network_protection_prepare_started"},
    {"protection preparation", "event=network_protection_prepare_started",
     "event=network_protection_prepare_succeeded"},
    {"key", "event=device_enrollment_started", "event=local_identity_ready"},
    {"registration", "event=local_identity_ready", "event=api_configuration_received"},
    {"binding", "event=api_configuration_received", "event=native_connect_started"},
    {"native connect", "event=native_connect_started", "event=native_connect_acknowledged"},
};
constexpr Stage kOpenVpnStages[] = {
    {"token and checks", nullptr, "event=network_protection_prepare_started"},
    {"protection preparation", "event=network_protection_prepare_started",
     "event=network_protection_prepare_succeeded"},
    {"device and CSR", "event=profile_enrollment_started", "event=local_identity_ready"},
    {"profile", "event=local_identity_ready", "event=api_activation_received"},
    {"importAndConnect", "event=native_connect_started", "event=native_connect_acknowledged"},
};
// The WireGuard service's own fields of its connection attempt.
constexpr const char* kServiceFields[] = {"elapsed_ms", "service_start_ms", "handshake_wait_ms"};

// What differs between the two protocols' roads.
struct Road {
  const char* area;  // the trace area of the protocol
  std::span<const Stage> stages;
  std::string peer_address;  // the tunnel address that answers the pings
  bool service_fields;
};

int64_t Us(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

std::optional<int64_t> NativeField(const std::string& line, const char* field) {
  const std::regex pattern(std::string(" ") + field + "=([0-9]+)");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return std::nullopt;
  return std::stoll(match[1].str());
}

class Rounds {
 public:
  Rounds(testing::ConnectWorld& world, fs::path trace, Road road)
      : world_(world), trace_(std::move(trace)), road_(std::move(road)) {}

  bool Run(int round) {
    testing::DriverClient& client = world_.client();
    const size_t trace_before = trace_file::ReadTraceLines(trace_).size();
    const size_t native_before =
        world_.service().NativeLogLines("event=connection_attempt_snapshot").size();
    const size_t events_before = client.peer->events().size();

    std::atomic<bool> answered = false;
    Clock::time_point answered_at;
    const int64_t sent_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const Clock::time_point sent = Clock::now();
    std::thread pinger([&] {
      platform::RunInNamespaceThread(world_.lab().client(), [&] {
        while (Clock::now() - sent < kRoundBound) {
          const Clock::time_point tried = Clock::now();
          if (platform::LabPing(road_.peer_address, kPingTry) == platform::kErrorSuccess) {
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
      acknowledged |= testing::IsTrace(events[i], road_.area, "native_connect_acknowledged");
      if (acknowledged && events[i].value("event", "") == "changed") {
        notified = client.peer->event_time(i);
      }
    }
    if (!notified) {
      std::fprintf(stderr, "round %d: no connected notification\n", round);
      return false;
    }
    samples_.Add("to the connected notification", Us(*notified - sent));
    samples_.Add("to the first answered ping", Us(answered_at - sent));

    const std::string acknowledged_mark =
        std::string("area=") + road_.area + " event=native_connect_acknowledged";
    std::vector<std::string> lines;
    for (int poll = 0; poll < 300; ++poll) {
      lines = trace_file::ReadTraceLines(trace_);
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(trace_before, lines.size())));
      if (trace_file::CountLinesWith(lines, acknowledged_mark) > 0) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    for (const Stage& stage : road_.stages) {
      const std::optional<int64_t> from =
          stage.from ? FirstTraceTimeUs(lines, stage.from) : std::optional<int64_t>(sent_us);
      const std::optional<int64_t> to = FirstTraceTimeUs(lines, stage.to);
      if (from && to) samples_.Add(std::string("  ") + stage.name, *to - *from);
    }
    const std::vector<std::string> attempts =
        world_.service().NativeLogLines("event=connection_attempt_snapshot");
    if (road_.service_fields && attempts.size() > native_before) {
      for (const char* field : kServiceFields) {
        if (const std::optional<int64_t> value = NativeField(attempts.back(), field)) {
          samples_.Add(std::string("  service ") + field, *value * 1000);
        }
      }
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
    samples_.Print(std::to_string(rounds) + " " + (road_.service_fields ? "WireGuard" : "OpenVPN") +
                       " quick connects with the kill switch on",
                   rounds);
  }

 private:
  testing::ConnectWorld& world_;
  fs::path trace_;
  Road road_;
  bench::Samples samples_;
};

int Run(bool openvpn, int rounds) {
  testing::ConnectWorld world;
  fs::path trace;
  world.Build(KIVOVPN_APP_DRIVER,
              [&](host::testing::ServiceInNamespace& service) {
                trace = trace_file::PrepareTraceFile(service.root());
              },
              {.openvpn_server = openvpn});
  if (!world.built() || trace.empty()) {
    std::fprintf(stderr, "no connect road in a lab here (run as root)\n");
    return 2;
  }
  testing::DriverClient& client = world.client();
  client.disconnects_at_end = true;
  client.Call("controller.initialize");
  client.Call("controller.setKillSwitch", {{"on", true}});
  if (openvpn) client.Call("controller.setProtocolPreference", {{"preference", "openvpn"}});
  if (world.SignIn().empty()) {
    std::fprintf(stderr, "the sign-in failed\n");
    return 1;
  }
  Road road =
      openvpn
          ? Road{"openvpn", kOpenVpnStages, world.openvpn_server().server_tunnel_address(), false}
          : Road{"wireguard", kWireGuardStages, wireguard::testing::kPeerTunnelAddress, true};
  Rounds measured(world, trace, std::move(road));
  for (int round = 1; round <= rounds; ++round) {
    if (!measured.Run(round)) return 1;
  }
  measured.Print(rounds);
  return 0;
}

}  // namespace
}  // namespace kivovpn::app::driver

int main(int argc, char** argv) {
  bool openvpn = false;
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--openvpn") == 0) {
      openvpn = true;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  return kivovpn::app::driver::Run(openvpn, rounds);
}
