// The product's road through the demo's world, with the controller driven by the test driver in
// place of the screens: the account service found by its name and trusted from the root's store,
// a WireGuard-only location and an OpenVPN-only one connected in turn, the page fetched through
// each tunnel naming that tunnel's client address; by root, by another user whose client may not
// open the TUN device, which some machines keep for root, while the service that makes the tunnel
// can, and by the login account the demo makes for itself when no sudo caller names a user.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/driver/testing/driver_client.h"
#include "tools/demo/demo_world.h"
#include "tools/demo/tunnel_page.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_capture.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::demo {
namespace {

using app::driver::Json;
using app::driver::testing::ClientTunDevice;
using app::driver::testing::DriverClient;
using platform::NetworkLab;

// The account the world makes in place of the demo's own.
constexpr char kMadeUser[] = "kivovpn-road-user";

// The desktop's user (another one, as a demo's sudo caller is; or none, and the world makes the
// demo's own) and the TUN device its client sees.
struct Road {
  const char* name;
  std::optional<uint32_t> uid;
  ClientTunDevice tun;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class DemoRoad : public ::testing::TestWithParam<Road> {};

TEST_P(DemoRoad, SignsInThenReachesThePageThroughEachProtocolsLocation) {
  std::string reason;
  // One left behind by a killed run is reported, not reused, as the demo's own is.
  std::unique_ptr<DemoWorld> world =
      DemoWorld::Build({.module = KIVOVPN_APP_DRIVER,
                        .client_uid = GetParam().uid.value_or(0),
                        .new_client_user = GetParam().uid ? "" : kMadeUser},
                       reason);
  if (!world) return platform::MissingPrerequisite("no demo world here: " + reason);
  const uint32_t uid = world->client_uid();
  EXPECT_EQ(world->FetchPage(uid), "");

  std::unique_ptr<DriverClient> client;
  ASSERT_TRUE(app::driver::testing::StartDriverClient(
      world->service(), uid, client, {}, app::driver::testing::ClientDisplay::kOffscreen, {}, {},
      GetParam().tun));
  client->disconnects_at_end = true;
  client->Call("controller.initialize");
  // The service makes the tunnel, so its TUN device is the one that counts.
  const Json started = client->Call("controller.state");
  ASSERT_EQ(started.value("openVpnAvailable", false), true) << started.dump();
  client->Call("controller.setKillSwitch", {{"on", true}});
  // Each location's own protocol, as it offers them.
  client->Call("controller.setProtocolPreference", {{"preference", "auto"}});
  const Json signed_in =
      client->Call("session.signIn", {{"email", kDemoEmail}, {"password", kDemoPassword}});
  ASSERT_TRUE(signed_in.is_object() && !signed_in.value("userId", "").empty()) << signed_in.dump();

  struct Step {
    const char* location;
    const char* protocol;
    std::string tunnel_prefix;
    uint16_t server_port;
  };
  const Step steps[] = {
      {"ch-zrh", "wireguard", wireguard::testing::kClientTunnelAddress,
       wireguard::testing::kPeerPort},
      {"fr-par", "openvpn", "10.8.0.", 1194},
  };
  for (const Step& step : steps) {
    // Picked while disconnected, the location waits for the primary action; while connected,
    // the change reconnects there.
    const bool was_connected = client->Call("controller.state").value("status", "") == "connected";
    client->Call("controller.prepareLocationChange", {{"locationId", step.location}});
    client->Call("controller.confirmPreparedLocationChange");
    if (!was_connected) client->Call("controller.quickConnect");
    // A change of location while connected moves the device first (the account service's
    // migration), then reconnects.
    Json state = client->Call("controller.state");
    const auto moving = [](const Json& now) {
      return now.value("migrationStatus", Json()) != nullptr || now.value("busy", false);
    };
    for (int poll = 0; poll < 180 && moving(state); ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      state = client->Call("controller.state");
    }
    ASSERT_EQ(state.value("status", ""), "connected") << step.location << ": " << state.dump();
    EXPECT_EQ(state.value("activeProtocol", Json()), step.protocol) << state.dump();
    EXPECT_EQ(state.value("connectedLocation", Json()), step.location) << state.dump();
    // What crosses the client's link into the internet meanwhile is the tunnel's alone.
    uint32_t error = platform::kErrorSuccess;
    const NetworkLab& lab = world->lab();
    const std::unique_ptr<platform::LabCapture> capture =
        platform::LabCapture::Start(lab.internet(), lab.internet_client_link(), error);
    ASSERT_TRUE(capture) << error;
    const std::string page = world->FetchPage(uid);
    EXPECT_NE(page.find("from " + step.tunnel_prefix), std::string::npos)
        << step.location << ": " << page;
    const auto tunnel = [&step](const platform::LabPacket& packet) {
      return packet.protocol == 17 && packet.source == NetworkLab::kClientAddress &&
             packet.destination == NetworkLab::kServerAddress &&
             packet.destination_port == step.server_port;
    };
    std::vector<platform::LabPacket> crossed = capture->Packets();
    for (int poll = 0; poll < 40 && std::none_of(crossed.begin(), crossed.end(), tunnel); ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      crossed = capture->Packets();
    }
    EXPECT_TRUE(std::any_of(crossed.begin(), crossed.end(), tunnel)) << step.location;
    EXPECT_EQ(platform::LeakedPackets(crossed, tunnel), std::vector<platform::LabPacket>{})
        << step.location;
    EXPECT_EQ(capture->UnreadablePackets(), 0u);
  }

  client->Call("controller.quickConnect");
  EXPECT_EQ(client->Call("controller.state").value("status", ""), "disconnected");
  EXPECT_EQ(world->FetchPage(uid), "");
  client.reset();
  if (!GetParam().uid) {
    // The account goes with the world.
    world.reset();
    EXPECT_NE(platform::RunLabCommand({"id", "-u", kMadeUser}), platform::kErrorSuccess);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Users, DemoRoad,
    ::testing::Values(Road{"Root", 0, ClientTunDevice::kMachine},
                      Road{"AnotherUserRootOnlyTun", 4242, ClientTunDevice::kRootOnly},
                      Road{"DemoMadeUser", std::nullopt, ClientTunDevice::kMachine}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivovpn::demo
