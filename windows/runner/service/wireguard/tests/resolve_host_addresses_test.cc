// What the resolution decides before any packet leaves: the name, the deadline, the servers and
// the query ids; and the account service's host name setting.
#include "windows/runner/service/wireguard/resolve_host_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::wireguard {
namespace {

// Checks the decisions ResolveHostAddresses makes around its first query, using a fake clock, a
// fake random source and a fixed server list. The constructor wires these into the environment,
// and the two counters tell how far a resolution got: collections_ when it asked for servers,
// ids_drawn_ when it prepared a query. Tests change servers_ or random_works_ before calling
// Resolve(). The last test stands apart and reads the host name setting from a private registry
// root.
class ResolveBeforeAnyQuery : public ::testing::Test {
 protected:
  ResolveBeforeAnyQuery() {
    environment_.clock = &clock_;
    environment_.random_bytes = [this](std::span<uint8_t> out) {
      ++ids_drawn_;
      std::fill(out.begin(), out.end(), uint8_t{7});
      // The buffer is filled even when failure is reported, so the resolver has to go by the
      // return value.
      return random_works_;
    };
    environment_.collect_servers = [this] {
      ++collections_;
      return servers_;
    };
    DnsServer server;
    // Pinned to an interface that does not exist: no query can leave.
    server.address.address = *platform::ParseIpAddress("192.0.2.53");
    server.interface_index = 0x7FFFFFF0;
    servers_ = {server};
  }
  bool Resolve(std::string_view host, uint64_t caller_deadline = 0) {
    // Old content, so that a failed resolution can be seen to empty the list.
    addresses_ = {"stale"};
    return ResolveHostAddresses(environment_, host, DnsAddressScope::kAnyUnicast, caller_deadline,
                                addresses_);
  }

  platform::FakeClock clock_;
  DnsResolverEnvironment environment_;
  std::vector<DnsServer> servers_;
  std::vector<std::string> addresses_;
  bool random_works_ = true;
  int ids_drawn_ = 0;
  int collections_ = 0;
};

TEST_F(ResolveBeforeAnyQuery, RefusesInvalidNamesAndPassedDeadlinesBeforeAskingForServers) {
  EXPECT_FALSE(Resolve("-bad.example.net"));
  // 64 letters are one more than a label may have.
  EXPECT_FALSE(Resolve(std::string(64, 'a') + ".net"));
  EXPECT_FALSE(Resolve("under_score.net"));
  EXPECT_FALSE(Resolve("vpn.example.net", clock_.NowMs()));  // the deadline is now
  // A deadline of 0 stands for none, so the fake clock has to start above 1 for this to count as a
  // passed deadline.
  EXPECT_FALSE(Resolve("vpn.example.net", clock_.NowMs() - 1));
  EXPECT_EQ(collections_, 0);
  EXPECT_TRUE(addresses_.empty());
}

TEST_F(ResolveBeforeAnyQuery, FailsWithoutServers) {
  servers_.clear();
  EXPECT_FALSE(Resolve("vpn.example.net"));
  EXPECT_EQ(collections_, 1);
  // Ids are drawn per query, and without a server there is none to send.
  EXPECT_EQ(ids_drawn_, 0);
}

TEST_F(ResolveBeforeAnyQuery, EndsTheWholeResolutionWhenNoQueryIdCanBeDrawn) {
  // A second server with its own address shows that the failure ends more than the current
  // exchange.
  servers_.push_back(servers_.front());
  servers_.back().address.address = *platform::ParseIpAddress("192.0.2.54");
  random_works_ = false;
  EXPECT_FALSE(Resolve("vpn.example.net"));
  EXPECT_EQ(ids_drawn_, 1);  // the second server is never tried
}

TEST_F(ResolveBeforeAnyQuery, AServerThatCannotBeReachedOnlyEndsItsRecordTypes) {
  servers_.push_back(servers_.front());
  EXPECT_FALSE(Resolve("vpn.example.net"));
  EXPECT_EQ(ids_drawn_, 4);  // A and AAAA for each server
}

TEST(ApiHostName, IsTheBuiltInNameUnlessTheMachineNamesAValidOne) {
  platform::TempRoot root;
  EXPECT_EQ(ReadApiHostName(root.paths()), kDefaultApiHostName);
  const auto hive = platform::RegistryHive::LocalMachine(root.paths());
  platform::RegistryKey key;
  ASSERT_EQ(hive.CreateKey(common::kProductKeyPath, platform::RegistryKeyOption::kNonVolatile, key),
            platform::kErrorSuccess);
  // Stores exactly the bytes given, so a terminating zero is present only when the text includes
  // one.
  const auto set = [&](std::string_view text, uint32_t type = platform::kRegSz) {
    ASSERT_EQ(key.SetValue(kApiHostValueName, type,
                           {reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
              platform::kErrorSuccess);
  };
  set(std::string_view("Accounts.Lab.Test.\0", 19));
  // The 19 bytes are 18 characters and a zero; the zero, the final dot and the capitals are all
  // gone from the result.
  EXPECT_EQ(ReadApiHostName(root.paths()), "accounts.lab.test");
  set("accounts lab");
  // A space makes the name invalid, which gives the default and not an error.
  EXPECT_EQ(ReadApiHostName(root.paths()), kDefaultApiHostName);
  set("accounts.lab.test", platform::kRegBinary);
  // The text would be valid, so here only the value type rules it out.
  EXPECT_EQ(ReadApiHostName(root.paths()), kDefaultApiHostName);
}

}  // namespace
}  // namespace kivovpn::wireguard
