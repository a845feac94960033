/*
 * Tests the request validator with bodies written as hex text. Small helpers encode sizes,
 * strings, lists and maps, and the tunnel builders give a minimal accepted argument map that With
 * and Without then vary by one key. A table of cases probes the format and each limit, a second
 * test goes through the operation names with a fitting and an unfitting argument shape, and a
 * third drives the validator's parts directly through a cursor. Malformed bodies are spelled out
 * by hand, since the helpers write counts and sizes that match their content.
 */
#include "windows/runner/service/broker/validate_broker_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/common/testing/hex.h"

namespace kivovpn::broker {
namespace {

// Bodies are written as hex (spaces ignored); the helpers below build the long ones.
using testing::FromHex;

// Writes the low eight bits as two digits and drops the rest, which HexLittleEndian relies on when
// it passes a shifted but unmasked value.
std::string HexByte(unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(value >> 4) & 0xf], kDigits[value & 0xf]};
}

std::string HexLittleEndian(uint32_t value, int width) {
  std::string hex;
  // The lowest byte comes first: 257 is 0x0101 and gives 0101, while 256 is 0x0100 and gives 0001.
  for (int i = 0; i < width; ++i) hex += HexByte(value >> (8 * i));
  return hex;
}

// The shortest size form, as a writer produces it.
std::string Size(uint32_t n) {
  // 254 and 255 as a first byte announce the longer forms, so 253 is the largest size that fits in
  // one byte (fd) and 254 already becomes fefe00.
  if (n < 254) return HexByte(n) + " ";
  if (n <= 0xffff) return "fe" + HexLittleEndian(n, 2) + " ";
  // Reached from 65536 upwards; the 131072 bytes of the largest certificate, for example, are
  // written as ff00000200.
  return "ff" + HexLittleEndian(n, 4) + " ";
}

std::string Repeat(std::string_view hex, size_t count) {
  std::string out;
  // Reserving up front avoids repeated growth, as the largest bodies run to hundreds of thousands
  // of bytes with two digits each.
  out.reserve(hex.size() * count);
  for (size_t i = 0; i < count; ++i) out += hex;
  return out;
}

std::string Text(std::string_view text) {
  std::string hex;
  for (unsigned char c : text) hex += HexByte(c);
  return hex;
}

// A string value holding `text`, or `n` filler bytes.
std::string Str(std::string_view text) { return "07" + Size(text.size()) + Text(text) + " "; }
// Gives a string of an exact length for testing limits: Blob(3) is 07 03 616161. The text is the
// letter a repeated, so the content plays no part in the result.
std::string Blob(uint32_t n) { return "07" + Size(n) + Repeat("61", n) + " "; }

using Entries = std::vector<std::pair<std::string_view, std::string>>;
// The entries are a vector rather than a map, so keys keep the order given and may repeat; the
// cases on key order and on duplicate keys need both. A single accountId of "a" becomes 0d 01,
// then 07 09 and the nine key bytes, then 07 01 61.
std::string Map(const Entries& entries) {
  std::string hex = "0d" + Size(entries.size());
  for (const auto& [key, value] : entries) hex += Str(key) + value;
  return hex;
}
// The elements are already encoded values, so a case can place something other than a string in a
// list, such as the null element 00.
std::string List(const std::vector<std::string>& elements) {
  std::string hex = "0c" + Size(elements.size());
  for (const std::string& element : elements) hex += element;
  return hex;
}

// Booleans and null consist of their tag alone, with no bytes after it.
constexpr std::string_view kTrue = "01 ";
constexpr std::string_view kFalse = "02 ";
constexpr std::string_view kNull = "00 ";
// A tag of 3 with four little-endian bytes. It is well formed in itself, so a refusal comes from
// its kind and not from a damaged body.
constexpr std::string_view kInt32One = "03 01000000 ";

// Holds the five required keys of the WireGuard table and none of the optional ones. Removing any
// of them must therefore turn an accepted body into a refused one.
Entries WireGuardTunnel() {
  return {{"address", Str("10.64.0.2/32")},
          {"serverPublicKey", Str("c2VydmVyIHB1YmxpYyBrZXk=")},
          {"endpoint", Str("198.18.0.1:51820")},
          {"dns", List({Str("10.64.0.1")})},
          {"allowedIps", List({Str("0.0.0.0/0"), Str("::/0")})}};
}

// Holds the nine required keys of the OpenVPN table. allowedIps is left out because it is optional
// here, while the WireGuard table requires it.
Entries OpenVpnTunnel() {
  return {{"certificatePem", Str("cert")},       {"caCertificatePem", Str("ca")},
          {"tlsCryptV2ClientKey", Str("key")},   {"endpoint", Str("198.18.0.1:1194")},
          {"address", Str("10.8.0.2/24")},       {"dns", List({Str("10.8.0.1")})},
          {"serverName", Str("vpn.example")},    {"remoteCertTlsServer", std::string(kTrue)},
          {"ciphers", List({Str("AES-256-GCM")})}};
}

// Works on its own copy, so calls can be nested to change several keys. An existing key has its
// value replaced in place and a new key goes to the end.
Entries With(Entries entries, std::string_view key, std::string value) {
  for (auto& entry : entries) {
    if (entry.first == key) {
      entry.second = std::move(value);
      // Returning here keeps the key from being appended a second time, which would get the body
      // refused as a duplicate and hide what the case is testing.
      return entries;
    }
  }
  entries.emplace_back(key, std::move(value));
  return entries;
}

Entries Without(Entries entries, std::string_view key) {
  std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
  return entries;
}

// One body with its expected verdict; the description is printed when the verdict differs, to tell
// the many cases apart.
struct Case {
  std::string hex;
  bool accepted;
  std::string_view what;
};

// Limits are tested from both sides where possible, for example 128 and 129 bytes for an account
// or 256 and 257 items for allowedIps. A refused case should have one defect, so that it cannot
// pass because of some other error in its body.
std::vector<Case> Cases() {
  // Each of these strings ends right after the method name, so a case continues with the argument
  // value and nothing in between.
  const std::string shutdown = Str("broker.shutdown");
  const std::string prepare = Str("wireguard.prepareConnection");
  const std::string public_key = Str("wireguard.getOrCreatePublicKey");
  const std::string csr = Str("openvpn.getOrCreateCsr");
  const std::string connect = Str("wireguard.connect");
  const std::string import = Str("openvpn.importAndConnect");
  // In the first accepted body, 07 is the string tag, 0f the size of 15, then come the 15 bytes of
  // broker.shutdown and 00 for the null. In the list cases, fe0001 declares 256 items and fe0101
  // declares 257.
  return {
      // The body and the method name.
      {"", false, "empty body"},
      {"07 0f 62726f6b65722e73687574646f776e 00", true, "no-argument operation, one null"},
      {"fe 0f00 62726f6b65722e73687574646f776e 00", false, "name without a string tag"},
      {"05 0f 62726f6b65722e73687574646f776e 00", false, "name with tag 5 (only 7 is accepted)"},
      {"07 fe0f00 62726f6b65722e73687574646f776e 00", true, "name size in the 16-bit form"},
      {"07 ff0f000000 62726f6b65722e73687574646f776e 00", true, "name size in the 32-bit form"},
      {"07 ffffffffff 62726f6b65722e73687574646f776e 00", false, "name size far beyond the body"},
      {"07 20 62726f6b65722e73687574646f776e 00", false, "name size beyond the body"},
      {"07", false, "tag without size"},
      {"07 fe0f", false, "truncated 16-bit size"},
      {"07 ff0f0000", false, "truncated 32-bit size"},
      {"07" + Size(81) + Repeat("61", 81) + "00", false, "81-byte name"},
      {Str("Broker.shutdown") + "00", false, "names are case-sensitive"},
      {Str("broker.shutdow") + "00", false, "a prefix of a name"},
      {Str("wireguard.") + "00", false, "a bare prefix"},

      // Operations without arguments take exactly one null.
      {shutdown + "0d00", false, "empty map for a no-argument operation"},
      {shutdown + "00 00", false, "second null"},
      {shutdown, false, "no argument value"},
      {shutdown + "01", false, "boolean in place of the null"},

      // Protection switches: all optional, but a map is required.
      {prepare + "0d00", true, "empty map"},
      {prepare + "00", false, "null where a map is expected"},
      {prepare + Map({{"killSwitch", std::string(kTrue)}, {"dnsProtection", std::string(kFalse)},
                      {"webRtcProtection", std::string(kTrue)}}),
       true, "every switch"},
      {prepare + Map({{"killSwitch", std::string(kInt32One)}}), false, "boolean as int32"},
      {prepare + Map({{"killSwitch", std::string(kNull)}}), false, "null as a boolean"},
      {prepare + Map({{"killSwitch", std::string(kTrue)}, {"killSwitch", std::string(kFalse)}}),
       false, "key given twice"},
      {prepare + "0d04" + Str("killSwitch") + "01" + Str("dnsProtection") + "01" +
           Str("webRtcProtection") + "01",
       false, "entry count above the table's size"},
      {prepare + "0d ff01000000" + Str("killSwitch") + "01", true, "entry count in the 32-bit form"},
      {prepare + "0d01" + Str("killSwitch"), false, "key without a value"},
      {prepare + "0d01", false, "entry count without entries"},
      {prepare + Map({{"killswitch", std::string(kTrue)}}), false, "unknown key (case)"},
      {prepare + "0d01 07" + Size(41) + Repeat("61", 41) + "01", false, "41-byte key"},
      {prepare + "0d01 05" + Size(10) + Text("killSwitch") + "01", false, "key with tag 5"},
      {prepare + "0d00 00", false, "trailing byte after the map"},

      // Account.
      {public_key + Map({{"accountId", Blob(128)}}), true, "128-byte account"},
      {public_key + Map({{"accountId", Blob(129)}}), false, "129-byte account"},
      {public_key + Map({{"accountId", "07 ff80000000" + Repeat("61", 128)}}), true,
       "string size in the 32-bit form"},
      {public_key + Map({{"accountId", Str("")}}), true, "empty string"},
      {public_key + Map({{"accountId", "07 03 ff00c3"}}), true, "any bytes inside a string"},
      {public_key + "0d00", false, "required key missing"},
      {public_key + "00", false, "null where a map is expected"},
      {public_key + Map({{"accountId", std::string(kInt32One)}}), false, "number as a string"},
      {public_key + Map({{"accountId", "05 01 61"}}), false, "string value with tag 5"},
      {public_key + Map({{"accountId", Blob(3)}, {"accountId", Blob(3)}}), false, "account twice"},
      {public_key + Map({{"accountId", "07 05 6161"}}), false, "string beyond the body"},

      // Account and device.
      {csr + Map({{"accountId", Str("a")}, {"deviceId", Str("d")}}), true, "both keys"},
      {csr + Map({{"deviceId", Str("d")}, {"accountId", Str("a")}}), true, "any key order"},
      {csr + Map({{"accountId", Str("a")}}), false, "device missing"},

      // WireGuard tunnel.
      {connect + Map(WireGuardTunnel()), true, "required keys only"},
      {connect + Map(With(With(With(With(With(WireGuardTunnel(), "deviceId", Str("d")),
                                              "addresses", List({Str("fd00::2/128")})),
                                         "killSwitch", std::string(kTrue)),
                                    "dnsProtection", std::string(kFalse)),
                               "webRtcProtection", std::string(kTrue))),
       true, "every key"},
      {connect + Map(With(WireGuardTunnel(), "allowedIps", "0c fe0001" + Repeat(Blob(128), 256))),
       true, "256 list items of 128 bytes"},
      {connect + Map(With(WireGuardTunnel(), "allowedIps", "0c fe0101" + Repeat(Blob(128), 257))),
       false, "257 list items"},
      {connect + Map(With(WireGuardTunnel(), "dns", List({Str("10.64.0.1"), "00"}))), false,
       "null list element"},
      {connect + Map(With(WireGuardTunnel(), "dns", List({Blob(129)}))), false, "129-byte element"},
      {connect + Map(With(WireGuardTunnel(), "dns", "0c11" + Repeat(Str("x"), 17))), false,
       "17 list items"},
      {connect + Map(With(WireGuardTunnel(), "dns", "0c02" + Str("x"))), false, "list cut short"},
      {connect + Map(With(WireGuardTunnel(), "dns", Str("10.64.0.1"))), false, "string for a list"},
      {connect + Map(With(WireGuardTunnel(), "dns", "0c00")), true, "empty list"},
      {connect + Map(With(WireGuardTunnel(), "endpoint", Blob(512))), true, "512-byte endpoint"},
      {connect + Map(With(WireGuardTunnel(), "endpoint", Blob(513))), false, "513-byte endpoint"},
      {connect + Map(Without(WireGuardTunnel(), "endpoint")), false, "endpoint missing"},

      // OpenVPN tunnel.
      {import + Map(OpenVpnTunnel()), true, "required keys only, no ipv6Enabled"},
      {import + Map(Without(OpenVpnTunnel(), "remoteCertTlsServer")), false,
       "remoteCertTlsServer missing"},
      {import + Map(With(OpenVpnTunnel(), "ipv6Enabled", std::string(kFalse))), true,
       "with ipv6Enabled"},
      {import + Map(With(With(With(OpenVpnTunnel(), "certificatePem", Blob(131'072)),
                               "caCertificatePem", Blob(262'144)),
                          "tlsCryptV2ClientKey", Blob(65'536))),
       true, "largest certificates and key"},
      {import + Map(With(OpenVpnTunnel(), "caCertificatePem", Blob(262'145))), false,
       "CA certificate one byte too long"},
  };
}

// A single loop covers accepted and refused bodies, and EXPECT lets it go on after a mismatch, so
// one run reports each wrong verdict.
TEST(ValidateBrokerRequest, AcceptsExactlyTheSchema) {
  for (const Case& c : Cases()) {
    const std::vector<uint8_t> body = FromHex(c.hex);
    // The printed hex is cut to 160 digits because the largest body holds 458752 bytes of
    // certificates and key alone, which is over 900000 digits.
    EXPECT_EQ(ValidateBrokerRequest(body), c.accepted)
        << c.what << ": " << c.hex.substr(0, 160);
  }
}

// Every operation, named independently of the code, is accepted with a body of its shape and
// refused with the other shape (a map for a no-argument operation, a null otherwise).
TEST(ValidateBrokerRequest, AcceptsEveryOperationName) {
  const std::string account = Map({{"accountId", Str("a")}});
  const std::string account_device = Map({{"accountId", Str("a")}, {"deviceId", Str("d")}});
  // An empty second member marks an operation without arguments. It is not itself a body: the loop
  // below puts a null in its place.
  const std::pair<std::string_view, std::string> kOperations[] = {
      {"broker.shutdown", ""},
      {"diagnostics.collectSnapshot", ""},
      {"wireguard.isConnected", ""},
      {"openvpn.isConnected", ""},
      {"wireguard.isNetworkProtectionActive", ""},
      {"openvpn.isNetworkProtectionActive", ""},
      {"wireguard.networkProtectionStatus", ""},
      {"openvpn.networkProtectionStatus", ""},
      {"openvpn.isAvailable", ""},
      {"wireguard.resolveApiAddresses", ""},
      {"wireguard.reconnect", ""},
      {"openvpn.reconnect", ""},
      {"wireguard.disconnect", ""},
      {"openvpn.disconnect", ""},
      {"wireguard.suspendForMigration", ""},
      {"openvpn.suspendForMigration", ""},
      {"wireguard.resetIdentity", ""},
      {"openvpn.deleteProfile", ""},
      {"wireguard.prepareConnection", "0d00"},
      {"openvpn.prepareConnection", "0d00"},
      {"wireguard.getOrCreatePublicKey", account},
      {"wireguard.prepareIdentityForAccount", account},
      {"wireguard.recreateIdentityForAccount", account},
      {"openvpn.getOrCreateCsr", account_device},
      {"openvpn.renewCsr", account_device},
      {"wireguard.connect", Map(WireGuardTunnel())},
      {"openvpn.importAndConnect", Map(OpenVpnTunnel())},
  };
  // Adding an operation without listing it here fails the test. ASSERT stops at once, as the loop
  // would otherwise pass over an incomplete list.
  ASSERT_EQ(std::size(kOperations), kBrokerOperationCount);
  for (const auto& [name, arguments] : kOperations) {
    const bool takes_arguments = !arguments.empty();
    EXPECT_TRUE(ValidateBrokerRequest(FromHex(Str(name) + (takes_arguments ? arguments : "00"))))
        << name;
    // The two prepareConnection operations show why both shapes are tried: their keys are all
    // optional, so the empty map 0d00 is accepted, yet a null is still refused.
    EXPECT_FALSE(ValidateBrokerRequest(FromHex(Str(name) + (takes_arguments ? "00" : "0d00"))))
        << name;
  }
}

// The parts of the validator read from the cursor's position and stop right after their value.
TEST(ValidateBrokerRequest, PartsAdvanceExactlyPastTheirValue) {
  // The 99 bytes at both ends are guards that belong to no value. The key takes positions 1 to 11
  // (tag, size, nine bytes), the map 12 to 29, and the last guard sits at 30 of 31 bytes.
  const std::vector<uint8_t> body =
      FromHex("99 " + Str("accountId") + Map({{"accountId", Str("abc")}}) + "99");
  // Starting at 1 shows that the parts read from the cursor's position and not from the start of
  // the body.
  RequestCursor cursor{body, 1};
  std::string_view key;
  ASSERT_TRUE(ReadSchemaString(cursor, kMaxArgumentKeyBytes, &key));
  EXPECT_EQ(key, "accountId");
  // Runs on the same cursor, so it can succeed only if the string read stopped exactly at the
  // map's tag.
  ASSERT_TRUE(ValidateArgumentMap(cursor, kAccountSchema));
  // The cursor must rest on the last guard. Reading one byte too many or too few would make
  // ValidateBrokerRequest misjudge where the body ends.
  EXPECT_EQ(cursor.position, body.size() - 1);

  RequestCursor too_long{body, 1};
  // The key has nine bytes and the limit is eight, so the length limit alone causes the refusal.
  // The output pointer is left out, as the bytes are not needed.
  EXPECT_FALSE(ReadSchemaString(too_long, key.size() - 1));

  // A table larger than the validator can track is refused before anything is read.
  const SchemaEntry oversized[kMaxSchemaEntries + 1] = {kAccountSchema[0]};
  // Position 12 holds a valid map, so the refusal must come from the 33 table entries against a
  // maximum of 32.
  RequestCursor map_cursor{body, 12};
  EXPECT_FALSE(ValidateArgumentMap(map_cursor, oversized));
}

}  // namespace
}  // namespace kivovpn::broker
