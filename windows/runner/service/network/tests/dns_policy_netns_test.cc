// The DNS policy as a lab namespace's resolver sees it: `ip netns exec` gives the client namespace
// the resolver file of a private machine root, and the system resolver (getent) asks whichever
// server that file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/network/dns_policy_apply.h"
#include "windows/runner/service/network/nrpt_rule_create.h"
#include "windows/runner/service/network/nrpt_rule_removal.h"
#include "windows/runner/service/wireguard/testing/dns_message_builder.h"
#include "windows/runner/service/wireguard/testing/scripted_dns_server.h"

namespace kivovpn::network {
namespace {

namespace fs = std::filesystem;
using wireguard::DnsMessageBuilder;
using wireguard::ReceivedDnsQuery;
using wireguard::ScriptedDnsReply;

constexpr char kHost[] = "www.lab.test";
constexpr uint16_t kTypeA = 1;

// Answers kHost's A query with `address`, anything else with no records.
wireguard::DnsScript Answering(const std::string& address) {
  return [address](const ReceivedDnsQuery& query) -> ScriptedDnsReply {
    auto reply = DnsMessageBuilder::Reply(query.id, query.name, query.type);
    if (query.type == kTypeA && query.name == kHost) reply.A(query.name, address);
    return {reply.Build(), std::nullopt};
  };
}

// /etc/netns/<namespace> made to be the private root's etc, so `ip netns exec` bind-mounts the
// root's resolver file over /etc/resolv.conf; removed again, also when the test fails.
class NamespaceEtc {
 public:
  NamespaceEtc(const std::string& name, const fs::path& etc)
      : link_(fs::path("/etc/netns") / name) {
    std::error_code error;
    made_folder_ = fs::create_directories(link_.parent_path(), error);
    fs::create_directory_symlink(etc, link_, error);
    ok_ = !error;
  }
  ~NamespaceEtc() {
    std::error_code error;
    fs::remove(link_, error);
    if (made_folder_) fs::remove(link_.parent_path(), error);  // only while empty
  }
  bool ok() const { return ok_; }

 private:
  fs::path link_;
  bool made_folder_ = false;
  bool ok_ = false;
};

TEST(DnsPolicyNetns, ACatchAllRuleSendsTheNamespacesNamesToTheTunnelsServerUntilTeardown) {
  std::string reason;
  platform::NetworkLabOptions options;
  options.tunnel_link = true;
  const auto lab = platform::NetworkLab::Create(options, reason);
  if (!lab) return platform::MissingPrerequisite(reason);
  uint32_t error = platform::kErrorSuccess;
  // The network's own resolver in the internet namespace, the tunnel's behind the tunnel link.
  const auto local = wireguard::ScriptedDnsServer::Start(
      lab->internet(), platform::NetworkLab::kInternetAddress, Answering("198.51.100.1"), error);
  ASSERT_NE(local, nullptr) << error;
  const auto tunnel = wireguard::ScriptedDnsServer::Start(
      lab->server(), platform::NetworkLab::kServerTunnelAddress, Answering("198.51.100.7"), error);
  ASSERT_NE(tunnel, nullptr) << error;

  const platform::TempRoot root;
  const fs::path etc = root.path() / "etc";
  fs::create_directories(etc);
  const std::string original = "# the network's resolver\nnameserver " +
                               std::string(platform::NetworkLab::kInternetAddress) +
                               "\noptions timeout:2 attempts:2\n";
  std::ofstream(etc / "resolv.conf", std::ios::binary) << original;
  const NamespaceEtc namespace_etc(lab->client(), etc);
  ASSERT_TRUE(namespace_etc.ok());
  const auto resolve = [&] {
    std::string output;
    platform::RunLabCommand({"ip", "netns", "exec", lab->client(), "getent", "ahostsv4", kHost},
                            &output);
    return output;
  };
  const auto file = [&] {
    std::ifstream in(etc / "resolv.conf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  EXPECT_NE(resolve().find("198.51.100.1"), std::string::npos);

  std::ostringstream log;
  const uint32_t pid = platform::CurrentProcessId();
  const NrptCreateRequest request{
      pid, {}, {platform::NetworkLab::kServerTunnelAddress}, {}, NrptDnssec::kNotRequested};
  ASSERT_FALSE(CreateNrptRules(root.paths(), {}, request, log));
  ASSERT_FALSE(ApplyDnsPolicy(root.paths(), log));
  const std::string through_tunnel = resolve();
  EXPECT_NE(through_tunnel.find("198.51.100.7"), std::string::npos) << through_tunnel;
  EXPECT_EQ(through_tunnel.find("198.51.100.1"), std::string::npos) << through_tunnel;
  EXPECT_FALSE(tunnel->Queries().empty());

  ASSERT_FALSE(DeleteOwnedNrptRules(root.paths(), pid));
  ASSERT_FALSE(ApplyDnsPolicy(root.paths(), log));
  EXPECT_EQ(file(), original);
  const size_t tunnel_queries = tunnel->Queries().size();
  EXPECT_NE(resolve().find("198.51.100.1"), std::string::npos);
  EXPECT_EQ(tunnel->Queries().size(), tunnel_queries);
}

}  // namespace
}  // namespace kivovpn::network
