/*
 * Checks how network commands are built, classified and named. Factory functions turn typed values
 * into a fixed argument list, and those that take values which may not fit return an empty
 * optional when one does not. ClassifyNetworkCommand then reads the program and the arguments to
 * pick a kind, and NetworkCommandName gives that kind its text. Interface names end up as
 * arguments too, so their validity rule is tested here as well.
 */
#include "windows/runner/service/network/network_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/common/diagnostic_words/network_command_kind.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::network {
namespace {

using platform::IpPrefix;

IpPrefix Prefix(const char* address, uint8_t length) {
  return IpPrefix{*platform::ParseIpAddress(address), length};
}

// Both parts are used: the name goes into the argument list, and the index 7 comes back in a
// route's delete target.
const CommandInterface kTun{7, "tun7"};

TEST(NetworkCommandName, NamesEveryKindAndNothingElse) {
  EXPECT_EQ(NetworkCommandName(0u), "none");
  EXPECT_EQ(NetworkCommandName(NetworkCommandKind::kCommandRouteAdd), "command_route_add");
  EXPECT_EQ(NetworkCommandName(NetworkCommandKind::kCommandDnsFlush), "command_dns_flush");
  EXPECT_EQ(NetworkCommandName(NetworkCommandKind::kRouteRemove), "route_remove");
  EXPECT_EQ(NetworkCommandName(NetworkCommandKind::kPostconditionReadNrpt),
            "postcondition_read_nrpt");
  EXPECT_EQ(NetworkCommandName(25u), "dns_gpo_notify");
  // The edge of the named range: 25 still has a name and 26 has none. A number outside the range
  // gives "unknown", so any value can be passed in. Adding a kind at the end means moving both
  // checks.
  EXPECT_EQ(NetworkCommandName(26u), "unknown");
  EXPECT_EQ(NetworkCommandName(0xFFFFFFFFu), "unknown");
}

TEST(ClassifyNetworkCommand, KindsFollowTheArgumentList) {
  struct Case {
    CommandProgram program;
    std::vector<std::string> arguments;
    NetworkCommandKind kind;
  };
  // For ip, a leading -4 or -6 is optional, and the next two words decide. Adding and replacing an
  // address are one kind. For resolvectl the argument count matters too: flush-caches with an
  // extra word, or dns without a server, is kCommandOther. The program is part of the decision, so
  // "route add" under resolvectl is not a route command. Lists that are empty or too short also
  // give kCommandOther.
  const Case cases[] = {
      {CommandProgram::kIp,
       {"-4", "route", "add", "10.0.0.0/8", "dev", "tun7"},
       NetworkCommandKind::kCommandRouteAdd},
      {CommandProgram::kIp,
       {"-6", "route", "delete", "::/1", "dev", "tun7"},
       NetworkCommandKind::kCommandRouteDelete},
      {CommandProgram::kIp, {"route", "add", "10.0.0.0/8"}, NetworkCommandKind::kCommandRouteAdd},
      {CommandProgram::kIp,
       {"-6", "address", "add", "fd00::2/64", "dev", "tun7"},
       NetworkCommandKind::kCommandAddressSet},
      {CommandProgram::kIp,
       {"-4", "address", "replace", "10.8.0.2/24", "dev", "tun7"},
       NetworkCommandKind::kCommandAddressSet},
      {CommandProgram::kIp,
       {"-4", "address", "delete", "10.8.0.2/24", "dev", "tun7"},
       NetworkCommandKind::kCommandAddressDelete},
      {CommandProgram::kIp,
       {"link", "set", "dev", "tun7", "up"},
       NetworkCommandKind::kCommandInterface},
      {CommandProgram::kIp, {"-4", "route", "show"}, NetworkCommandKind::kCommandOther},
      {CommandProgram::kIp, {"-4", "route"}, NetworkCommandKind::kCommandOther},
      {CommandProgram::kIp, {}, NetworkCommandKind::kCommandOther},
      {CommandProgram::kResolvectl, {"flush-caches"}, NetworkCommandKind::kCommandDnsFlush},
      {CommandProgram::kResolvectl, {"flush-caches", "x"}, NetworkCommandKind::kCommandOther},
      {CommandProgram::kResolvectl,
       {"dns", "tun7", "10.8.0.1"},
       NetworkCommandKind::kCommandDnsSet},
      {CommandProgram::kResolvectl, {"dns", "tun7"}, NetworkCommandKind::kCommandOther},
      {CommandProgram::kResolvectl, {"revert", "tun7"}, NetworkCommandKind::kCommandDnsDelete},
      {CommandProgram::kResolvectl, {"statistics"}, NetworkCommandKind::kCommandOther},
      {CommandProgram::kResolvectl, {"route", "add", "x"}, NetworkCommandKind::kCommandOther},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    EXPECT_EQ(ClassifyNetworkCommand(c.program, c.arguments), c.kind) << line;
  }
}

TEST(NetworkCommand, BuildsFixedArgumentListsFromCheckedValues) {
  const auto add = NetworkCommand::IpRoute(CommandStep::kAdd, Prefix("10.1.2.3", 8), kTun,
                                           *platform::ParseIpAddress("10.8.0.1"), 5);
  ASSERT_TRUE(add);
  // Made as ours, so that a start after a crash finds it; a delete matches any originator.
  EXPECT_EQ(add->ToString(),
            "/bin/ip -4 route add 10.0.0.0/8 via 10.8.0.1 dev tun7 metric 5 proto 75");
  EXPECT_EQ(ClassifyNetworkCommand(*add), NetworkCommandKind::kCommandRouteAdd);
  EXPECT_FALSE(add->delete_target());

  // With no next hop and no metric, the via and metric words are left out altogether. The prefix
  // is still masked and put in canonical form.
  const auto remove = NetworkCommand::IpRoute(CommandStep::kDelete, Prefix("2001:DB8::1", 32), kTun,
                                              std::nullopt, std::nullopt);
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->ToString(), "/bin/ip -6 route delete 2001:db8::/32 dev tun7");
  // Only the delete carries a target; the add above has none. It names the route by interface
  // index and masked prefix, so it can be compared with values and not with command text.
  ASSERT_TRUE(remove->delete_target());
  EXPECT_EQ(remove->delete_target()->interface_index, 7u);
  EXPECT_EQ(remove->delete_target()->prefix, Prefix("2001:db8::", 32));

  const auto address = NetworkCommand::IpAddr(CommandStep::kDelete, Prefix("10.8.0.2", 24), kTun);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ToString(), "/bin/ip -4 address delete 10.8.0.2/24 dev tun7");
  EXPECT_EQ(ClassifyNetworkCommand(*address), NetworkCommandKind::kCommandAddressDelete);

  EXPECT_EQ(NetworkCommand::IpLinkUp(kTun).ToString(), "/bin/ip link set dev tun7 up");
  // The servers keep the order given, and each is written in canonical form, so FD00::1 becomes
  // fd00::1. Both families may appear in one command.
  const auto dns = NetworkCommand::ResolvectlDns(
      kTun, {*platform::ParseIpAddress("10.8.0.1"), *platform::ParseIpAddress("FD00::1")});
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->ToString(), "/usr/bin/resolvectl dns tun7 10.8.0.1 fd00::1");
  EXPECT_EQ(ClassifyNetworkCommand(NetworkCommand::ResolvectlRevert(kTun)),
            NetworkCommandKind::kCommandDnsDelete);
  EXPECT_EQ(ClassifyNetworkCommand(NetworkCommand::ResolvectlFlushCaches()),
            NetworkCommandKind::kCommandDnsFlush);

  // Values that do not fit make no command.
  EXPECT_FALSE(NetworkCommand::IpRoute(CommandStep::kAdd, Prefix("10.0.0.0", 33), kTun,
                                       std::nullopt, std::nullopt));
  // The prefix is valid here, but an IPv6 next hop does not fit an IPv4 route.
  EXPECT_FALSE(NetworkCommand::IpRoute(CommandStep::kAdd, Prefix("10.0.0.0", 8), kTun,
                                       *platform::ParseIpAddress("fe80::8"), std::nullopt));
  EXPECT_FALSE(NetworkCommand::IpAddr(CommandStep::kAdd, Prefix("fd00::2", 129), kTun));
  // An empty server list has to be refused, because resolvectl dns with only a link shows the
  // current servers instead of setting any.
  EXPECT_FALSE(NetworkCommand::ResolvectlDns(kTun, {}));
}

TEST(CommandInterface, AcceptsOnlyNamesTheKernelCouldGive) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Linux keeps an interface name in 16 bytes with its ending NUL, so 15 characters fit and 16 do
  // not. The kernel also refuses ".", "..", slashes, colons and white space. The size 3 keeps the
  // NUL inside the string, where a C string would end at "a". A single dash is unusual but
  // allowed.
  const Case cases[] = {
      {"tun0", true},
      {"kv1234-5.x_y", true},
      {"fifteen-chars-x", true},
      {"sixteen-chars-xx", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a b", false},
      {"a/b", false},
      {"eth0:1", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandInterface::IsValidName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace kivovpn::network
