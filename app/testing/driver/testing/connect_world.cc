/*
 * Builds and tears down a whole test machine around the real client. `Build` goes from the lab up:
 * service, driver, peer, account service and, last, the program, which needs the account service's
 * port and certificate file on its command line. A step that fails returns at once and leaves the
 * later pointers null, which `built()` and the destructor rely on. The other methods then drive
 * the program through `client_`, read the account service's log, or ping from inside the client's
 * namespace.
 */
#include "app/testing/driver/testing/connect_world.h"

#include <exception>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/service/host/tests/service_in_lab.h"

namespace kivovpn::app::driver::testing {

namespace fs = std::filesystem;

// Users go before what they use: the program ends while the service can still take its tunnel
// down, and the account service stops before the provisioner it was given. After a `Build` that
// stopped part way some pointers are null; resetting those does nothing.
ConnectWorld::~ConnectWorld() {
  client_.reset();
  if (account_service_) account_service_->Stop();
  account_service_.reset();
  provisioner_.reset();
  openvpn_server_.reset();
  peer_.Stop();
  service_.reset();
  lab_.reset();
}

void ConnectWorld::Build(
    const fs::path& driver,
    const std::function<void(host::testing::ServiceInNamespace&)>& before_client,
    const ConnectWorldOptions& options) {
  ASSERT_NO_FATAL_FAILURE(host::testing::InstallServiceInLab(lab_, service_));
  // A skipped test is no fatal failure, so the macro above lets it through; the null service is
  // what shows it.
  if (!service_) return;
  ASSERT_TRUE(InstallDriver(*service_, driver));
  ASSERT_FALSE(server_keys_.public_key.empty());
  std::string reason;
  ASSERT_TRUE(peer_.Start(*lab_, service_->root().path(), server_keys_, "", reason)) << reason;
  provisioner_ = std::make_unique<LabProvisioner>(peer_, server_keys_.public_key);
  if (options.wireguard_endpoint)
    provisioner_->OverrideWireGuardEndpoint(*options.wireguard_endpoint);
  if (options.openvpn_server) {
    openvpn_server_ = ovpn::testing::OpenVpnTestServer::Start(*lab_, {}, reason);
    ASSERT_TRUE(openvpn_server_) << reason;
    provisioner_->UseOpenVpnServer(*openvpn_server_);
  }
  ASSERT_NO_FATAL_FAILURE(StartAccountService(options));

  const fs::path roots = service_->root().path() / "account-roots.pem";
  {
    // The inner scope closes the stream, so the certificate is written out before the program is
    // told to read it.
    std::ofstream out(roots);
    out << account_service_->AuthorityPem();
  }
  ASSERT_TRUE(fs::exists(roots));
  if (before_client) before_client(*service_);
  // Kept in members because `RestartClient` starts the program again from the same values.
  client_arguments_ = {
      "--account-origin=https://127.0.0.1:" + std::to_string(account_service_->Port()),
      "--ca-bundle=" + roots.string()};
  display_ = options.display;
  client_environment_ = options.client_environment;
  // Left empty, the path selects the installed client. A relative one is joined to the machine
  // root; an absolute one would replace it.
  if (!options.client_program.empty())
    client_program_ = service_->root().path() / options.client_program;
  std::unique_ptr<DriverClient> client;
  const ::testing::AssertionResult started = StartDriverClient(
      *service_, 0, client, client_arguments_, display_, client_environment_, client_program_);
  // Kept also when it failed: its end is checked as it goes.
  client_ = std::move(client);
  // `built()` looks at `client_` alone, so a client that failed to start must not stay in it.
  if (!started) {
    client_.reset();
    FAIL() << started.message();
  }
}

void ConnectWorld::EndClient() {
  // Its end is checked as it goes: quit by itself, exit code 0.
  client_.reset();
}

bool ConnectWorld::RestartClient(const std::function<void()>& between) {
  // What it leaves up is what the next start finds.
  if (client_) client_->disconnects_at_end = false;
  EndClient();
  if (between) between();
  std::unique_ptr<DriverClient> client;
  const ::testing::AssertionResult started = StartDriverClient(
      *service_, 0, client, client_arguments_, display_, client_environment_, client_program_);
  client_ = std::move(client);
  EXPECT_TRUE(started);
  if (!started) client_.reset();
  return client_ != nullptr;
}

void ConnectWorld::StartAccountService(const ConnectWorldOptions& options) {
  account_service_ = std::make_unique<account_service::AccountService>(
      *provisioner_, account_service::AccountServiceOptions{});
  account_service::AccountState& state = account_service_->State();
  state.AddAccount({kLabEmail, kLabPassword, "Ada"});
  state.AddLocation({.id = kLabLocationId,
                     .city = "Frankfurt",
                     .country_code = "DE",
                     .display_name = "Frankfurt 1",
                     .ipv6 = false});
  for (const account_service::LocationSeed& location : options.more_locations) {
    state.AddLocation(location);
  }
  // The listening socket belongs to the namespace it is made in: the client's, whose loopback the
  // program reaches.
  std::string failure;
  // An exception from `Start` is carried out as text, so a failed start is reported apart from a
  // namespace that could not be entered.
  const bool entered = platform::RunInNamespaceThread(lab_->client(), [&] {
    try {
      account_service_->Start();
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  ASSERT_TRUE(entered) << "cannot enter " << lab_->client();
  ASSERT_EQ(failure, "");
}

std::string ConnectWorld::SignIn() {
  const Json reply =
      client_->Call("session.signIn", {{"email", kLabEmail}, {"password", kLabPassword}});
  // A failed `Call` returns null, on which `value` would throw.
  return reply.is_object() ? reply.value("userId", "") : "";
}

std::string ConnectWorld::ConnectWithKillSwitch() {
  // Set before the first command, so the tunnel is taken down also when a later step fails.
  client_->disconnects_at_end = true;
  client_->Call("controller.initialize");
  client_->Call("controller.setKillSwitch", {{"on", true}});
  if (SignIn().empty()) return "the sign-in failed";
  client_->Call("controller.quickConnect");
  const Json state = client_->Call("controller.state");
  if (state.value("status", "") != "connected") return "not connected: " + state.dump();
  return "";
}

std::vector<account_service::LoggedRequest> ConnectWorld::Requests(
    const std::string& method, const std::string& target) const {
  std::vector<account_service::LoggedRequest> found;
  for (account_service::LoggedRequest& request : account_service_->Log().Entries()) {
    // Both compare exactly: a request for `/a?b=1` is not found under `/a`.
    if (request.method == method && request.target == target) found.push_back(std::move(request));
  }
  return found;
}

uint32_t ConnectWorld::PingPeer(std::chrono::milliseconds timeout) const {
  return platform::ResultInNamespaceThread(lab_->client(), [&] {
    return platform::LabPing(wireguard::testing::kPeerTunnelAddress, timeout);
  });
}

uint32_t ConnectWorld::PingOpenVpnServer(std::chrono::milliseconds timeout) const {
  // Needs a world built with `openvpn_server` set; otherwise the pointer is null.
  const std::string address = openvpn_server_->server_tunnel_address();
  return platform::ResultInNamespaceThread(lab_->client(),
                                           [&] { return platform::LabPing(address, timeout); });
}

}  // namespace kivovpn::app::driver::testing
