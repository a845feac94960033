/*
 * Runs the address list check over a table of inputs, each with either the list to be kept or the
 * exact message of its refusal, and checks the family name read from an address's text.
 */
#include "app/account/api_address_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

std::vector<std::string> Addresses(int count) {
  std::vector<std::string> list;
  for (int i = 1; i <= count; ++i) list.push_back("10.0.0." + std::to_string(i));
  return list;
}

TEST(ApiAddressListCheck, KeepsUpToSixteenAddressesOnceEachInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::optional<std::vector<std::string>> kept;  // none: refused
    std::string message = {};
  };
  // The limit counts entries before repeats are dropped: seventeen copies of one address are
  // refused. Two spellings of an IPv6 address are a repeat, kept once in the short lower-case
  // form. The NUL row passes its length of 10, or the text would end at the NUL and be a valid
  // address.
  const std::vector<Case> cases = {
      {"empty", {}, std::vector<std::string>{}},
      {"sixteen", Addresses(16), Addresses(16)},
      {"seventeen", Addresses(17), std::nullopt, "Invalid API address list."},
      {"seventeen with repeats", std::vector<std::string>(17, "10.0.0.1"), std::nullopt,
       "Invalid API address list."},
      {"both families",
       {"2001:db8::1", "10.0.0.1"},
       std::vector<std::string>{"2001:db8::1", "10.0.0.1"}},
      {"a repeat and another spelling of one address",
       {"10.0.0.2", "2001:DB8:0:0::1", "10.0.0.2", "2001:db8::1"},
       std::vector<std::string>{"10.0.0.2", "2001:db8::1"}},
      {"a host name", {"10.0.0.1", "api.kivo.test"}, std::nullopt, "Invalid API address."},
      {"a port", {"10.0.0.1:443"}, std::nullopt, "Invalid API address."},
      {"a bracketed IPv6", {"[::1]"}, std::nullopt, "Invalid API address."},
      {"a scope", {"fe80::1%eth0"}, std::nullopt, "Invalid API address."},
      {"an empty entry", {""}, std::nullopt, "Invalid API address."},
      {"a NUL inside", {std::string("10.0.0.1\0x", 10)}, std::nullopt, "Invalid API address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept) {
      EXPECT_EQ(CheckApiAddressList(c.entries), *c.kept);
      continue;
    }
    try {
      CheckApiAddressList(c.entries);
      // Reached only when nothing was thrown, so a wrongly accepted list fails its row.
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(ApiAddressListCheck, TheFamilyFollowsTheAddressText) {
  EXPECT_STREQ(ApiAddressFamily("10.0.0.1"), "ipv4");
  EXPECT_STREQ(ApiAddressFamily("::1"), "ipv6");
}

}  // namespace
}  // namespace kivovpn::app
