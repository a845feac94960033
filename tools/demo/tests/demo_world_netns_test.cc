// The demo's world made for real on this machine: the account service found through the world's
// name server and trusted through the machine root's store, both peers and the page where they
// belong, and nothing of it left once it goes, so that another world can be made at once; and a
// world beside another, which shares nothing with it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/demo/demo_world.h"
#include "tools/demo/tunnel_page.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/wireguard/dns_resolver_environment.h"
#include "windows/runner/service/wireguard/resolve_host_addresses.h"

namespace kivovpn::demo {
namespace {

namespace fs = std::filesystem;
using platform::NetworkLab;

struct CommandRun {
  bool succeeded = false;
  std::string output;
};

CommandRun InNamespace(const std::string& name, std::vector<std::string> command) {
  command.insert(command.begin(), {"ip", "netns", "exec", name});
  CommandRun run;
  run.succeeded = platform::RunLabCommand(command, &run.output) == platform::kErrorSuccess;
  return run;
}

// An HTTP(S) exchange by curl in the namespace, within a few seconds.
CommandRun Fetch(const std::string& name, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"curl", "-sS", "--max-time", "5"});
  return InNamespace(name, std::move(arguments));
}

// curl to the account service by its name, pinned to `address`, trusting only what the root's
// store holds besides the machine's own roots (which cannot hold the world's authority).
CommandRun AskAccountService(const DemoWorld& world, const std::string& address,
                             std::vector<std::string> arguments) {
  std::vector<std::string> curl{"--capath", (world.root() / "etc/ssl/certs").string(),
                                "--connect-to", std::string(kApiHost) + ":443:" + address + ":443"};
  curl.insert(curl.end(), arguments.begin(), arguments.end());
  return Fetch(const_cast<DemoWorld&>(world).lab().client(), std::move(curl));
}

std::unique_ptr<DemoWorld> BuildWorld(std::string& reason) {
  return DemoWorld::Build({.module = KIVOVPN_APP_MODULE, .client_uid = 0}, reason);
}

std::vector<std::string> MachineTables() {
  std::string output;
  platform::RunLabCommand({"nft", "list", "tables"}, &output);
  std::vector<std::string> tables;
  for (size_t start = 0; start < output.size();) {
    const size_t end = output.find('\n', start);
    tables.push_back(output.substr(start, end - start));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  return tables;
}

TEST(DemoWorld, ServesTheAccountByItsNameWithTheRootsTrustAndThePageOnlyThroughATunnel) {
  std::string reason;
  std::unique_ptr<DemoWorld> world = BuildWorld(reason);
  if (!world) return platform::MissingPrerequisite("no demo world here: " + reason);
  NetworkLab& lab = world->lab();

  // The service's own resolver, in the client's namespace, asks the world's name server.
  std::vector<std::string> addresses;
  ASSERT_TRUE(platform::RunInNamespaceThread(lab.client(), [&] {
    const auto environment = wireguard::SystemDnsResolverEnvironment(
        world->service().root().paths(), [] { return uint64_t{0}; });
    EXPECT_EQ(environment.api_host_name, kApiHost);
    EXPECT_TRUE(wireguard::ResolveApiHost(environment, addresses));
  }));
  ASSERT_EQ(addresses, std::vector<std::string>{kApiAddress});

  const CommandRun login =
      AskAccountService(*world, addresses[0],
                        {"-H", "Content-Type: application/json", "--data",
                         nlohmann::json{{"email", kDemoEmail}, {"password", kDemoPassword}}.dump(),
                         world->api_origin() + "/v1/auth/login"});
  ASSERT_TRUE(login.succeeded) << login.output;
  const std::string token =
      nlohmann::json::parse(login.output, nullptr, false).value("access_token", std::string());
  ASSERT_FALSE(token.empty()) << login.output;
  const CommandRun listed = AskAccountService(
      *world, addresses[0],
      {"-H", "Authorization: Bearer " + token, world->api_origin() + "/v1/locations"});
  ASSERT_TRUE(listed.succeeded) << listed.output;
  std::map<std::string, std::vector<std::string>> offered;
  const nlohmann::json reply = nlohmann::json::parse(listed.output, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply.contains("locations")) << listed.output;
  for (const nlohmann::json& location : reply["locations"]) {
    offered[location.value("id", "")] =
        location.value("supported_protocols", std::vector<std::string>{});
  }
  std::map<std::string, std::vector<std::string>> expected;
  for (const DemoLocation& location : DemoLocations()) expected[location.id] = location.protocols;
  EXPECT_EQ(offered, expected);
  // Without the root's store the service's certificate is refused.
  EXPECT_FALSE(
      Fetch(lab.client(), {"--connect-to", std::string(kApiHost) + ":443:" + addresses[0] + ":443",
                           world->api_origin() + "/v1/locations"})
          .succeeded);

  // Both peers listen on the server's address, which the client reaches.
  EXPECT_EQ(platform::ResultInNamespaceThread(lab.client(),
                                              [] {
                                                return platform::LabPing(
                                                    NetworkLab::kServerAddress,
                                                    std::chrono::milliseconds(2000));
                                              }),
            platform::kErrorSuccess);
  const CommandRun sockets = InNamespace(lab.server(), {"ss", "-Hlun"});
  for (const char* endpoint : {"198.18.2.2:1194", ":51820"}) {
    EXPECT_NE(sockets.output.find(endpoint), std::string::npos) << endpoint << "\n"
                                                                << sockets.output;
  }

  // The page answers where it lives, and nowhere a tunnel does not lead.
  const CommandRun local = Fetch(lab.server(), {world->page_url()});
  EXPECT_TRUE(local.succeeded) << local.output;
  EXPECT_EQ(local.output, TunnelPage::Text(kPageAddress));
  for (const std::string& where : {lab.client(), lab.internet()}) {
    const CommandRun outside = Fetch(where, {world->page_url()});
    EXPECT_FALSE(outside.succeeded) << where << ": " << outside.output;
  }
}

TEST(DemoWorld, LeavesNothingBehindAndComesUpAgain) {
  const std::vector<std::string> tables_before = MachineTables();
  std::string reason;
  std::unique_ptr<DemoWorld> world = BuildWorld(reason);
  if (!world) return platform::MissingPrerequisite("no demo world here: " + reason);
  const NetworkLab& lab = world->lab();
  const std::vector<std::string> names = {lab.client(), lab.internet(), lab.server()};
  const std::set<int> processes = ProcessesInNamespaces(names);
  // The service, the WireGuard peer and the OpenVPN server at least.
  EXPECT_GE(processes.size(), 3u);
  const fs::path root = world->root();
  ASSERT_TRUE(fs::exists(root));

  world.reset();
  for (const std::string& name : names) {
    EXPECT_FALSE(fs::exists("/run/netns/" + name)) << name;
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(MachineTables(), tables_before);
  // Processes that were told to end may take a moment to go.
  std::set<int> left = processes;
  for (int poll = 0; poll < 100 && !left.empty(); ++poll) {
    std::erase_if(left, [](int pid) { return !fs::exists("/proc/" + std::to_string(pid)); });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);

  world = BuildWorld(reason);
  ASSERT_TRUE(world) << "a second world: " << reason;
  EXPECT_TRUE(Fetch(world->lab().server(), {world->page_url()}).succeeded);
}

// Its namespaces, machine root and the tunnels' names and control sockets are its own: a second
// world comes up while the first stands, and each serves its own page.
TEST(DemoWorld, ComesUpBesideAnotherWorld) {
  std::string reason;
  const std::unique_ptr<DemoWorld> first = BuildWorld(reason);
  if (!first) return platform::MissingPrerequisite("no demo world here: " + reason);
  const std::unique_ptr<DemoWorld> second = BuildWorld(reason);
  ASSERT_TRUE(second) << "a world beside another: " << reason;
  EXPECT_NE(second->root(), first->root());
  for (const DemoWorld* world : {first.get(), second.get()}) {
    const CommandRun page =
        Fetch(const_cast<DemoWorld*>(world)->lab().server(), {world->page_url()});
    EXPECT_TRUE(page.succeeded) << page.output;
  }
}

}  // namespace
}  // namespace kivovpn::demo
