// The engine's adapter configuration on a real TUN device in a namespace of the test's own, run
// as the session's worker runs it: the pushed settings reach the device, a default route through
// the tunnel gateway that appears later goes by the delayed step, and Destroy undoes it all.
#include "windows/runner/service/openvpn/network_tun_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/network/tun_device.h"
#include "windows/runner/service/network/active_expectation_slot.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/network_contract.h"

namespace kivovpn::openvpn {
namespace {

using namespace std::chrono_literals;

// A full IPv4 tunnel with one DNS server, as a server pushes it.
ovpn::TunBuilderCapture Pushed(const std::string& address) {
  ovpn::TunBuilderCapture capture;
  capture.remote_address = {"198.18.0.1", false};
  // With the prefix of 24, the argument ending in .2 gives exactly the address in the contract
  // built by the test; any other argument gives one the contract does not list.
  capture.tunnel_addresses = {{address, 24, "10.8.0.1", false, false, -1}};
  // A position in tunnel_addresses, so it has to follow if the list above ever gets another entry
  // in front.
  capture.tunnel_address_index_ipv4 = 0;
  capture.dns_options.from_dhcp_options = true;
  capture.dns_options.servers[0] = {{{"10.8.0.1", 0}}, {}, {}, {}};
  // IPv4 is redirected and IPv6 is not. The def1 flag is OpenVPN's way of covering IPv4 with two
  // /1 routes beside the existing default route.
  capture.reroute_gw = {true, false, ovpn::kRedirectEnable | ovpn::kRedirectDef1};
  return capture;
}

TEST(NetworkTunSetupNetns, ConfiguresTheAdapterAndDropsALateDefaultRouteThroughTheTunnel) {
  std::string reason;
  const auto scratch = platform::ScratchNamespace::Create(reason);
  if (!scratch) return platform::MissingPrerequisite("no network namespace here: " + reason);
  const std::string& ns = scratch->name();
  // A failing command is recorded without stopping the test, and its output is returned, so the
  // same helper serves for changes and for queries.
  const auto ip = [&](const std::vector<std::string>& args) {
    std::string output;
    EXPECT_EQ(platform::IpInNamespace(ns, args, &output), platform::kErrorSuccess) << output;
    return output;
  };
  // The way to the server: an uplink with the machine's default route.
  const std::string uplink = platform::UniqueLinkName('u');
  const std::string peer = platform::UniqueLinkName('p');
  ip({"link", "add", uplink, "type", "veth", "peer", "name", peer});
  ip({"link", "set", peer, "up"});
  ip({"link", "set", uplink, "up"});
  // The address must come before the default route: it creates the on-link subnet through which
  // the kernel accepts the gateway. Nothing has to answer at that gateway.
  ip({"-4", "address", "add", "192.0.2.2/24", "dev", uplink});
  ip({"-4", "route", "add", "default", "via", "192.0.2.1", "dev", uplink});
  platform::TempRoot root;
  std::filesystem::create_directories(root.path() / "etc");
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // setup runs. The last part of the test compares the file with these same bytes.
  std::ofstream(root.path() / "etc/resolv.conf", std::ios::binary) << "nameserver 192.0.2.53\n";
  network::CommandControl control;
  // The contract holds the address, the absence of IPv6 and the DNS server that the pushed
  // settings are later measured against.
  ASSERT_TRUE(network::BuildNetworkContract({"10.8.0.2/24"}, network::Ipv6Tunnel::kDisabled,
                                            {"10.8.0.1"}, &control));
  network::TunnelExpectationSlot slot;

  // A fatal assertion inside the lambda leaves only the lambda, not the test function.
  ASSERT_TRUE(platform::RunInNamespaceThread(ns, [&] {
    // The setup gets neither the control nor the slot as an argument; these two scopes make them
    // current, and they have to last until Destroy has run.
    const network::ScopedCommandControl bound(&control);
    const network::ScopedExpectationSlot published(&slot);
    uint32_t code = platform::kErrorSuccess;
    const auto tun = platform::TunDevice::Open(platform::UniqueLinkName('t'), 1500, code);
    ASSERT_TRUE(tun) << code;
    const ovpn::TunAdapter adapter{tun->name(), tun->index()};
    NetworkTunSetup setup(root.paths(), platform::SystemClock());
    std::string error;
    EXPECT_FALSE(setup.Establish(Pushed("10.8.0.2"), {"gone", 0}, error));
    EXPECT_NE(error.find("cannot find the tunnel adapter"), std::string::npos) << error;
    // The adapter is real this time, but the address ending in .3 is not the contracted one ending
    // in .2, so the refusal is about the contract.
    EXPECT_FALSE(setup.Establish(Pushed("10.8.0.3"), adapter, error));
    EXPECT_EQ(error, "activation network contract mismatch");
    EXPECT_EQ(control.first_failure_kind.load(),
              static_cast<uint32_t>(network::NetworkCommandKind::kPostconditionAddress));

    // The same setup object is used again, so this also shows that two refused attempts do not
    // block a valid one.
    ASSERT_TRUE(setup.Establish(Pushed("10.8.0.2"), adapter, error)) << error;
    EXPECT_NE(ip({"-4", "address", "show", "dev", adapter.name}).find("10.8.0.2/24"),
              std::string::npos);
    EXPECT_EQ(slot.Snapshot().interface_index, adapter.index);
    // Whoever adds it in the first seconds, the delayed step takes it away again.
    ip({"-4", "route", "add", "default", "via", "10.8.0.1", "dev", adapter.name, "metric", "500"});
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    // The loop ends when the route is gone or the time is up; the check after it tells the two
    // apart.
    while (!ip({"-4", "route", "show", "default", "dev", adapter.name}).empty() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ip({"-4", "route", "show", "default", "dev", adapter.name}), "");

    // The test still holds the device open, so an address missing afterwards was removed by
    // Destroy and did not just vanish with the device.
    setup.Destroy();
    EXPECT_EQ(ip({"-4", "address", "show", "dev", adapter.name}).find("10.8.0.2"),
              std::string::npos);
    std::ifstream resolver(root.path() / "etc/resolv.conf", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(resolver), {}), "nameserver 192.0.2.53\n");
    // The control has been bound since the first refused attempt, so these two checks cover the
    // clean-up of the refusals as well as that of Destroy.
    EXPECT_EQ(control.cleanup_failure_count.load(), 0u);
    EXPECT_TRUE(control.deferred_cleanup.empty());
  }));
}

}  // namespace
}  // namespace kivovpn::openvpn
