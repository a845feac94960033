/*
 * Tests the store that keeps an interface's DNS servers and domains in the registry, and the
 * functions that read and write IP addresses as text. The fixture opens a registry hive and the
 * store on the same temporary root, so a test can write through one and check through the other.
 * Set is compared with the raw stored text, and raw text written by hand is compared with what Get
 * makes of it.
 */
#include "windows/runner/platform/network/adapter_dns_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr uint32_t kIndex = 7;

std::vector<IpAddress> Addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  // value() throws on text that does not parse, so a mistyped address fails the test instead of
  // shortening the list.
  for (const char* text : texts) out.push_back(ParseIpAddress(text).value());
  return out;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  // The span only borrows the text, which must outlive the call it is passed to.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class AdapterDnsServersTest : public ::testing::Test {
 protected:
  std::string Interface(std::string_view family_key) const {
    return std::string(family_key) + "\\" + std::to_string(kIndex);
  }
  // The stored text of a family's value, "-" when there is no value.
  std::string Stored(std::string_view family_key) const {
    RegistryKey key;
    if (hklm_.OpenKey(Interface(family_key), key) != kErrorSuccess) return "-";
    RegistryValue value;
    if (key.QueryValue(kNameServerValueName, value) != kErrorSuccess) return "-";
    EXPECT_TRUE(key.IsVolatile());
    return {value.data.begin(), value.data.end()};
  }
  // Writes a raw value past the store, into the IPv4 key only, so Get can be given a value of any
  // type. A failed ASSERT here leaves this helper, not the calling test.
  void Store(uint32_t type, std::string_view text) {
    RegistryKey key;
    ASSERT_EQ(hklm_.CreateKey(Interface(kTcpipInterfacesKeyPath), RegistryKeyOption::kVolatile, key),
              kErrorSuccess);
    ASSERT_EQ(key.SetValue(kNameServerValueName, type, Bytes(text)), kErrorSuccess);
  }

  // Declared first because the hive and the store are both built from its paths.
  TempRoot root_;
  RegistryHive hklm_ = RegistryHive::LocalMachine(root_.paths());
  AdapterDnsServers store_{root_.paths()};
};

TEST_F(AdapterDnsServersTest, KeepsEachFamilyWhereWindowsDoesAndReplacesOrClearsIt) {
  std::vector<IpAddress> servers;
  // An interface without entries is a success with an empty list, not an error.
  EXPECT_EQ(store_.Get(kIndex, servers), kErrorSuccess);
  EXPECT_TRUE(servers.empty());

  const auto mixed = Addresses({"fd00::53", "10.8.0.1", "2001:db8::1", "10.8.0.2"});
  ASSERT_EQ(store_.Set(kIndex, mixed), kErrorSuccess);
  EXPECT_EQ(Stored(kTcpipInterfacesKeyPath), "10.8.0.1,10.8.0.2");
  EXPECT_EQ(Stored(kTcpip6InterfacesKeyPath), "fd00::53,2001:db8::1");
  ASSERT_EQ(store_.Get(kIndex, servers), kErrorSuccess);
  EXPECT_EQ(servers, Addresses({"10.8.0.1", "10.8.0.2", "fd00::53", "2001:db8::1"}));
  // Other interfaces have nothing.
  ASSERT_EQ(store_.Get(kIndex + 1, servers), kErrorSuccess);
  EXPECT_TRUE(servers.empty());

  // A list without IPv6 removes the IPv6 entry.
  ASSERT_EQ(store_.Set(kIndex, Addresses({"192.0.2.53"})), kErrorSuccess);
  EXPECT_EQ(Stored(kTcpip6InterfacesKeyPath), "-");
  ASSERT_EQ(store_.Get(kIndex, servers), kErrorSuccess);
  EXPECT_EQ(servers, Addresses({"192.0.2.53"}));

  ASSERT_EQ(store_.Clear(kIndex), kErrorSuccess);
  // With no domain stored beside the servers, Clear removes the whole key, and clearing again
  // still succeeds.
  EXPECT_FALSE(hklm_.KeyExists(Interface(kTcpipInterfacesKeyPath)));
  EXPECT_EQ(store_.Clear(kIndex), kErrorSuccess);
  ASSERT_EQ(store_.Get(kIndex, servers), kErrorSuccess);
  EXPECT_TRUE(servers.empty());

  EXPECT_EQ(store_.Set(0, mixed), kErrorInvalidParameter);
  EXPECT_EQ(store_.Get(0, servers), kErrorInvalidParameter);
}

TEST_F(AdapterDnsServersTest, TheEntriesAreGoneWithTheMachinesRun) {
  ASSERT_EQ(store_.Set(kIndex, Addresses({"10.8.0.1"})), kErrorSuccess);
  // A restart empties the run folder, where volatile keys live.
  fs::remove_all(root_.paths().VolatileRegistry());
  std::vector<IpAddress> servers;
  ASSERT_EQ(store_.Get(kIndex, servers), kErrorSuccess);
  EXPECT_TRUE(servers.empty());
}

TEST_F(AdapterDnsServersTest, ADamagedOrUntrustedEntryIsAnErrorNotAList) {
  struct Case {
    const char* what;
    uint32_t type;
    std::string text;
    uint32_t error;
    size_t count;
  };
  const Case kCases[] = {
      {"blanks and empty fields", kRegSz, " ,10.8.0.1,, 10.8.0.2 ", kErrorSuccess, 2},
      {"terminated, rest ignored", kRegSz, "10.8.0.1\0garbage"s, kErrorSuccess, 1},
      {"empty text", kRegSz, "", kErrorSuccess, 0},
      {"a word", kRegSz, "10.8.0.1,resolver", kErrorInvalidData, 0},
      {"an IPv6 server in the IPv4 list", kRegSz, "fd00::53", kErrorInvalidData, 0},
      {"semicolons", kRegSz, "10.8.0.1;10.8.0.2", kErrorInvalidData, 0},
      {"not a string", kRegDword, "\x01\x02\x03\x04", kErrorInvalidData, 0},
  };
  for (const auto& c : kCases) {
    Store(c.type, c.text);
    std::vector<IpAddress> servers;
    EXPECT_EQ(store_.Get(kIndex, servers), c.error) << c.what;
    EXPECT_EQ(servers.size(), c.count) << c.what;
  }

  // The value itself is valid, so the refusals below come from the folder's mode alone: 0777 lets
  // every user write there.
  Store(kRegSz, "10.8.0.1");
  fs::permissions(root_.paths().VolatileRegistry() /
                      "SYSTEM/CurrentControlSet/Services/Tcpip/Parameters/Interfaces" /
                      std::to_string(kIndex),
                  fs::perms(0777));
  std::vector<IpAddress> servers;
  EXPECT_EQ(store_.Get(kIndex, servers), kErrorAccessDenied);
  EXPECT_TRUE(servers.empty());
  EXPECT_EQ(store_.Set(kIndex, Addresses({"10.8.0.9"})), kErrorAccessDenied);
}

TEST_F(AdapterDnsServersTest, TheDhcpDomainComesBeforeTheStaticOneAndOutlivesTheServers) {
  // Starts non-empty to show that GetDomain empties the output when no domain is stored.
  std::string domain = "stale";
  ASSERT_EQ(store_.GetDomain(kIndex, domain), kErrorSuccess);
  EXPECT_EQ(domain, "");
  ASSERT_EQ(store_.SetDomain(kIndex, AdapterDomainOrigin::kStatic, "static.example"),
            kErrorSuccess);
  ASSERT_EQ(store_.SetDomain(kIndex, AdapterDomainOrigin::kDhcp, "dhcp.example"), kErrorSuccess);
  ASSERT_EQ(store_.Set(kIndex, Addresses({"10.8.0.1"})), kErrorSuccess);
  ASSERT_EQ(store_.GetDomain(kIndex, domain), kErrorSuccess);
  EXPECT_EQ(domain, "dhcp.example");
  // Clearing the servers leaves the domains' key in place.
  ASSERT_EQ(store_.Clear(kIndex), kErrorSuccess);
  // An empty DHCP domain counts as none, so the static one shows through again.
  ASSERT_EQ(store_.SetDomain(kIndex, AdapterDomainOrigin::kDhcp, ""), kErrorSuccess);
  ASSERT_EQ(store_.GetDomain(kIndex, domain), kErrorSuccess);
  EXPECT_EQ(domain, "static.example");
  EXPECT_EQ(store_.SetDomain(kIndex, AdapterDomainOrigin::kStatic, "a\0b"s),
            kErrorInvalidParameter);
  EXPECT_EQ(store_.SetDomain(0, AdapterDomainOrigin::kStatic, "x.example"), kErrorInvalidParameter);
}

TEST(IpAddressText, ReadsAndWritesTheStandardFormsOnly) {
  struct Case {
    const char* text;
    bool valid;
    const char* canonical;
  };
  // Reading is strict about blanks, unlike the server list, where blanks around a field are
  // accepted. Writing gives the short lower-case form: 2001:DB8:0:0::1 becomes 2001:db8::1.
  const Case kCases[] = {
      {"192.0.2.1", true, "192.0.2.1"},
      {"2001:DB8:0:0::1", true, "2001:db8::1"},
      {"::ffff:192.0.2.1", true, "::ffff:192.0.2.1"},
      {"192.0.2", false, ""},
      {"192.0.2.1 ", false, ""},
      {"fe80::1%eth0", false, ""},
      {"", false, ""},
  };
  for (const auto& c : kCases) {
    const auto parsed = ParseIpAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(FormatIpAddress(*parsed), c.canonical) << c.text;
    }
  }
  // All nine characters count: the zero at the end must not be taken as the end of a valid
  // address.
  EXPECT_FALSE(ParseIpAddress("10.0.0.1\0"s).has_value());
}

}  // namespace
}  // namespace kivovpn::platform
