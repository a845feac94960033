// The demo's world across the settings that change a tunnel's road: each protocol with the kill
// switch on and off, driven by a desktop user who is not root. Each cell connects, fetches the
// page through the tunnel while the tunnel's own counters show nothing looping, runs the complete
// diagnostic and finds every check that ran passed, then disconnects and finds the client's
// network as it was. A peer made silent after the connection fails a named check instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/testing/driver/testing/driver_client.h"
#include "tools/demo/demo_world.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::demo {
namespace {

using app::driver::Json;
using app::driver::testing::DriverClient;
using namespace std::chrono_literals;

constexpr uint32_t kDesktopUid = 4242;
constexpr uint16_t kOpenVpnPort = 1194;

struct Cell {
  const char* name;
  const char* location;
  const char* protocol;
  bool kill_switch;
  // The peer drops everything the client sends once the tunnel is up; the diagnostic must name
  // it with this check and code.
  const char* silent_check = nullptr;
  const char* silent_code = nullptr;
};

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

bool IsWireGuard(const Cell& cell) { return std::string_view(cell.protocol) == "wireguard"; }

// The page names the address a request came from: the client's end of the tunnel.
std::string TunnelAddressPrefix(const Cell& cell) {
  return IsWireGuard(cell) ? wireguard::testing::kClientTunnelAddress : "10.8.0.";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// What a tunnel may change in the client's namespace: its links, and the rules and routes of every
// table in both families. Route cache entries come and go with traffic.
std::vector<std::string> ClientNetwork(const std::string& space) {
  std::vector<std::string> state;
  std::string output;
  platform::IpInNamespace(space, {"-o", "link", "show"}, &output);
  for (const std::string& line : Lines(output)) {
    // "N: name: <flags> ..." : the name alone, as counters and states move.
    const size_t first = line.find(": ");
    const size_t second = line.find(": ", first + 2);
    if (first != std::string::npos && second != std::string::npos) {
      state.push_back("link " + line.substr(first + 2, second - first - 2));
    }
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rule", "show"},
                                               {"-6", "rule", "show"},
                                               {"route", "show", "table", "all"},
                                               {"-6", "route", "show", "table", "all"}}) {
    output.clear();
    platform::IpInNamespace(space, args, &output);
    for (const std::string& line : Lines(output)) {
      if (line.find(" cache") == std::string::npos) state.push_back(line);
    }
  }
  std::sort(state.begin(), state.end());
  return state;
}

// The tunnel device's byte counters (bytes it took to send, bytes it delivered); empty without
// exactly one TUN device in the namespace.
struct TunnelBytes {
  uint64_t sent = 0;
  uint64_t received = 0;
};
std::optional<TunnelBytes> ReadTunnelBytes(const std::string& space) {
  std::string output;
  if (platform::IpInNamespace(space, {"-j", "-s", "-d", "link", "show"}, &output) !=
      platform::kErrorSuccess) {
    return std::nullopt;
  }
  const Json links = Json::parse(output, nullptr, false);
  if (!links.is_array()) return std::nullopt;
  std::optional<TunnelBytes> found;
  for (const Json& link : links) {
    if (link.value("/linkinfo/info_kind"_json_pointer, "") != "tun") continue;
    if (found) return std::nullopt;
    found = TunnelBytes{link.value("/stats64/tx/bytes"_json_pointer, uint64_t{0}),
                        link.value("/stats64/rx/bytes"_json_pointer, uint64_t{0})};
  }
  return found;
}

// The peer neither hears the client nor sends it anything, its keepalives included: everything to
// and from its port is dropped where it lives.
::testing::AssertionResult SilencePeer(const platform::NetworkLab& lab, uint16_t port) {
  const std::string space = lab.server();
  for (const std::vector<std::string>& nft :
       {std::vector<std::string>{"add", "table", "inet", "kivovpn_test_silence"},
        {"add", "chain", "inet", "kivovpn_test_silence", "input",
         "{ type filter hook input priority -10 ; policy accept ; }"},
        {"add", "chain", "inet", "kivovpn_test_silence", "output",
         "{ type filter hook output priority -10 ; policy accept ; }"},
        {"add", "rule", "inet", "kivovpn_test_silence", "input", "udp", "dport",
         std::to_string(port), "drop"},
        {"add", "rule", "inet", "kivovpn_test_silence", "output", "udp", "sport",
         std::to_string(port), "drop"}}) {
    std::vector<std::string> argv{"ip", "netns", "exec", space, "nft"};
    argv.insert(argv.end(), nft.begin(), nft.end());
    std::string output;
    if (platform::RunLabCommand(argv, &output) != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "nft " << nft[0] << ": " << output;
    }
  }
  return ::testing::AssertionSuccess();
}

Json WaitWhileMoving(DriverClient& client) {
  Json state = client.Call("controller.state");
  const auto moving = [](const Json& now) {
    return now.value("migrationStatus", Json()) != nullptr || now.value("busy", false);
  };
  for (int poll = 0; poll < 180 && moving(state); ++poll) {
    std::this_thread::sleep_for(250ms);
    state = client.Call("controller.state");
  }
  return state;
}

class DemoSettingsMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(DemoSettingsMatrix, ConnectsCarriesDiagnosesAndLeavesNothing) {
  const Cell& cell = GetParam();
  std::string reason;
  std::unique_ptr<DemoWorld> world =
      DemoWorld::Build({.module = KIVOVPN_APP_DRIVER, .client_uid = kDesktopUid}, reason);
  if (!world) return platform::MissingPrerequisite("no demo world here: " + reason);
  const std::string space = world->lab().client();

  std::unique_ptr<DriverClient> client;
  ASSERT_TRUE(app::driver::testing::StartDriverClient(world->service(), kDesktopUid, client));
  client->disconnects_at_end = true;
  client->Call("controller.initialize");
  client->Call("controller.setKillSwitch", {{"on", cell.kill_switch}});
  client->Call("controller.setProtocolPreference", {{"preference", "auto"}});
  const Json signed_in =
      client->Call("session.signIn", {{"email", kDemoEmail}, {"password", kDemoPassword}});
  ASSERT_TRUE(signed_in.is_object() && !signed_in.value("userId", "").empty()) << signed_in.dump();
  const std::vector<std::string> before = ClientNetwork(space);

  client->Call("controller.prepareLocationChange", {{"locationId", cell.location}});
  client->Call("controller.confirmPreparedLocationChange");
  client->Call("controller.quickConnect");
  const Json connected = WaitWhileMoving(*client);
  ASSERT_EQ(connected.value("status", ""), "connected") << connected.dump();
  EXPECT_EQ(connected.value("activeProtocol", Json()), cell.protocol) << connected.dump();

  // The page comes back through the tunnel, and what the tunnel sent for it stays within a small
  // factor of what it received: its own packets looping back into it would send without end.
  const std::optional<TunnelBytes> start = ReadTunnelBytes(space);
  ASSERT_TRUE(start);
  const std::string page = world->FetchPage(kDesktopUid);
  EXPECT_NE(page.find("from " + TunnelAddressPrefix(cell)), std::string::npos) << page;
  std::this_thread::sleep_for(1s);  // time enough for a loop to send far more than it got
  const std::optional<TunnelBytes> end = ReadTunnelBytes(space);
  ASSERT_TRUE(end);
  const uint64_t sent = end->sent - start->sent;
  const uint64_t received = end->received - start->received;
  EXPECT_GT(received, 0u);
  EXPECT_LE(sent, 8 * received + 4096) << "sent " << sent << ", received " << received;

  if (cell.silent_check) {
    ASSERT_TRUE(SilencePeer(world->lab(),
                            IsWireGuard(cell) ? wireguard::testing::kPeerPort : kOpenVpnPort));
  }
  const Json diagnosed = client->Call("diagnostics.runComplete");
  ASSERT_TRUE(diagnosed.contains("checks")) << diagnosed.dump();
  bool named = false;
  for (const Json& check : diagnosed.at("checks")) {
    const std::string id = check.value("id", "");
    const std::string result = check.value("result", "");
    if (cell.silent_check) {
      named = named || (id == cell.silent_check && result == "failed" &&
                        check.value("code", Json()) == cell.silent_code);
      continue;
    }
    EXPECT_TRUE(result == "passed" || result == "skipped") << check.dump();
    if (id == "kill_switch") {
      EXPECT_EQ(result, cell.kill_switch ? "passed" : "skipped") << check.dump();
    }
    if (id == "tunnel_connection" || id == "api_reachability") {
      EXPECT_EQ(result, "passed") << check.dump();
    }
  }
  if (cell.silent_check) {
    EXPECT_TRUE(named) << diagnosed.at("checks").dump();
  }

  client->Call("controller.quickConnect");
  const Json disconnected = WaitWhileMoving(*client);
  EXPECT_EQ(disconnected.value("status", ""), "disconnected") << disconnected.dump();
  EXPECT_EQ(ClientNetwork(space), before);
  // The service keeps its guard and its own process's filter table, with no rule of a policy;
  // nothing else of ours stays.
  host::testing::ServiceInNamespace& service = world->service();
  EXPECT_EQ(service.OurTables(), service.TablesAtRest());
  EXPECT_EQ(service.PolicyRulesAtRest(), std::vector<std::string>{});
  EXPECT_FALSE(ReadTunnelBytes(space));
  EXPECT_EQ(world->FetchPage(kDesktopUid), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cells, DemoSettingsMatrix,
    ::testing::Values(Cell{"WireGuardKillSwitchOn", "ch-zrh", "wireguard", true},
                      Cell{"WireGuardKillSwitchOff", "ch-zrh", "wireguard", false},
                      Cell{"OpenVpnKillSwitchOn", "fr-par", "openvpn", true},
                      Cell{"OpenVpnKillSwitchOff", "fr-par", "openvpn", false},
                      Cell{"WireGuardSilentPeer", "ch-zrh", "wireguard", false, "handshake",
                           "wireguard_handshake_timeout"},
                      Cell{"OpenVpnSilentServer", "fr-par", "openvpn", true, "tunnel_connection",
                           "openvpn_no_server_response"}),
    [](const ::testing::TestParamInfo<Cell>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivovpn::demo
