// The whole connect road in a network lab, for its test and its benchmark: the real service
// installed in the lab's client namespace with the driver beside its client, a wireguard-go peer
// in the server namespace that learns each registered device's key, the local account service on
// the client namespace's loopback (one account, one location offering both protocols, IPv4 only),
// and the real program started against that service. Everything goes, also when building it
// failed part way: the program, the account service, the peer, the service, the lab.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/driver/testing/driver_client.h"
#include "app/testing/driver/testing/lab_provisioner.h"
#include "tools/account-service/account_service.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::driver::testing {

inline constexpr char kLabEmail[] = "ada@kivo.test";
inline constexpr char kLabPassword[] = "correct horse";
inline constexpr char kLabLocationId[] = "fra-1";

// What a world adds to the WireGuard road.
struct ConnectWorldOptions {
  // An OpenVPN 2.6 server in the server namespace, whose profiles the account service hands out.
  bool openvpn_server = false;
  // The WireGuard endpoint the account service hands out instead of the lab's peer.
  std::optional<std::string> wireguard_endpoint = std::nullopt;
  // Locations offered after the lab's own, served by the same peers.
  std::vector<account_service::LocationSeed> more_locations = {};
  ClientDisplay display = ClientDisplay::kOffscreen;
  // VAR=value entries of the program's environment, after (and so over) the harness's own.
  std::vector<std::string> client_environment = {};
  // The program started instead of the installed client, relative to the machine root (e.g. a
  // portable copy's, which `before_client` writes).
  std::filesystem::path client_program = {};
};

class ConnectWorld {
 public:
  ConnectWorld() = default;
  ~ConnectWorld();
  ConnectWorld(const ConnectWorld&) = delete;
  ConnectWorld& operator=(const ConnectWorld&) = delete;

  // In a test, call through ASSERT_NO_FATAL_FAILURE and stop as well when it was skipped (no lab
  // here). Outside a test, built() tells whether everything stands. `before_client` runs once the
  // service is installed, before the program starts (e.g. to have its trace written to a file).
  void Build(const std::filesystem::path& driver,
             const std::function<void(host::testing::ServiceInNamespace&)>& before_client = {},
             const ConnectWorldOptions& options = {});
  bool built() const { return client_ != nullptr; }

  platform::NetworkLab& lab() { return *lab_; }
  host::testing::ServiceInNamespace& service() { return *service_; }
  account_service::AccountService& account_service() { return *account_service_; }
  DriverClient& client() { return *client_; }
  // Lets the running program quit as it does when its test goes, leaving up what is up (it must
  // end, with 0), runs
  // `between`, then starts the program again with the same arguments; false (with the test
  // failed) when the new one did not come up.
  bool RestartClient(const std::function<void()>& between = {});
  // Lets the running program quit as it does when its test goes (after taking the tunnel down
  // when the client was asked to); its end is checked (it must end, with 0). built() is false
  // after.
  void EndClient();

  // The client signed in as the lab's account: its user id, empty when the sign-in failed.
  std::string SignIn();
  // The client initialized, the kill switch on, signed in and quickly connected (taking its tunnel
  // down as it goes): empty when the status is "connected", else the step that failed.
  std::string ConnectWithKillSwitch();
  // The requests the account service received with that method and raw target, in order.
  std::vector<account_service::LoggedRequest> Requests(const std::string& method,
                                                       const std::string& target) const;
  // An ICMP echo from the client namespace to the peer's tunnel address, within `timeout`.
  uint32_t PingPeer(std::chrono::milliseconds timeout) const;
  // The OpenVPN server, when the options asked for one.
  ovpn::testing::OpenVpnTestServer& openvpn_server() { return *openvpn_server_; }
  // An ICMP echo from the client namespace to the OpenVPN server's tunnel address.
  uint32_t PingOpenVpnServer(std::chrono::milliseconds timeout) const;

 private:
  void StartAccountService(const ConnectWorldOptions& options);

  std::unique_ptr<platform::NetworkLab> lab_;
  // After the lab: the service is uninstalled while its namespace still exists.
  std::unique_ptr<host::testing::ServiceInNamespace> service_;
  wireguard::testing::KeyPair server_keys_ = wireguard::testing::MakeKeyPair();
  wireguard::testing::ServerPeer peer_;
  // Before the lab, after the account service that hands out its profiles.
  std::unique_ptr<ovpn::testing::OpenVpnTestServer> openvpn_server_;
  std::unique_ptr<LabProvisioner> provisioner_;
  std::unique_ptr<account_service::AccountService> account_service_;
  std::unique_ptr<DriverClient> client_;
  std::vector<std::string> client_arguments_;
  ClientDisplay display_ = ClientDisplay::kOffscreen;
  std::vector<std::string> client_environment_;
  std::filesystem::path client_program_;
};

}  // namespace kivovpn::app::driver::testing
