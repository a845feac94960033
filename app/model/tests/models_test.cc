/*
 * Feeds JSON replies to the app's model readers and compares each result as one text: "ok",
 * "TypeError" or the exact message of a FormatError. Readers that take only JSON share one table
 * and go through Read, which picks the FromJson to call. The OpenVPN and migration readers also
 * need the expected device id, so they have tests of their own. Most refusal cases change one part
 * of a valid reply, so that part alone explains the outcome. Other tests then check the values
 * that a successful read leaves in the model. Tests share only constants and build their own JSON.
 */
#include "app/model/models.h"

#include <gtest/gtest.h>

#include <string>

#include "app/model/json_document.h"
#include "app/model/tests/model_test_support.h"

namespace kivovpn::app {
namespace {

// These messages are compared whole and byte for byte, accents and the typographic apostrophe
// included. A change of wording in a reader must be repeated here, or each case that expects the
// message fails.
constexpr std::string_view kInvalidDevice = "Appareil invalide.";
constexpr std::string_view kInvalidList = "Liste des appareils invalide.";
constexpr std::string_view kDuplicates = "Identifiants d’appareil dupliqués.";
constexpr std::string_view kInvalidNetwork = "Configuration réseau invalide.";
constexpr std::string_view kInvalidProfile = "Profil OpenVPN invalide.";
constexpr std::string_view kInvalidMigration = "Migration d’emplacement invalide.";
constexpr std::string_view kInvalidAuth = "Réponse d’authentification invalide.";

// Names the readers whose FromJson takes the JSON and nothing else, so that one table can drive
// them all.
enum class Reader { kLocation, kDevice, kDeviceList, kWireGuard, kProfile, kAuth };

// Drops the model that was read and keeps only the outcome. An exception other than FormatError or
// TypeError passes through OutcomeOf and fails the test. The switch has no default: an enumerator
// without its own case would run no reader and come back as "ok", so add the case together with
// the enumerator.
std::string Read(Reader reader, const Json& json) {
  return OutcomeOf([&] {
    switch (reader) {
      case Reader::kLocation:
        Location::FromJson(json);
        break;
      case Reader::kDevice:
        VpnDevice::FromJson(json);
        break;
      case Reader::kDeviceList:
        DeviceList::FromJson(json);
        break;
      case Reader::kWireGuard:
        DeviceConfiguration::FromJson(json);
        break;
      case Reader::kProfile:
        UserProfile::FromJson(json);
        break;
      case Reader::kAuth:
        AuthSession::FromJson(json);
        break;
    }
  });
}

// One row of the reader table. The outcome separates two kinds of refusal: "TypeError" for a value
// of the wrong JSON type or a missing required text, and a message for a reply that breaks a rule
// of that model. Some readers report wrong types with their message too, so copy what the reader
// does and don't infer it from another one.
struct ReplyCase {
  Reader reader;
  // The whole reply for every reader but kWireGuard, where it is only the patch to apply to
  // kWireGuardReply.
  std::string_view json;
  std::string_view outcome;  // "ok", "TypeError" or the exact message
};

// A complete WireGuard registration reply, changed per case by a merge patch (null drops a key).
constexpr std::string_view kWireGuardReply = R"({"device_id": "dev-1", "address": "10.64.0.7/32",
  "dns": ["10.64.0.1"], "allowed_ips": ["0.0.0.0/0"], "server_public_key": "k", "endpoint": "198.51.100.4:51820"})";

// In the WireGuard rows null removes a member, so {"dns": null} tests a missing list. There,
// addresses and ip_families must come together, the list must contain the single address, and a
// dual-stack reply puts IPv4 before IPv6 in all three lists, with /128 on the IPv6 address. Up to
// eight DNS servers pass and nine are refused. A device list's limit must be a positive JSON
// integer: 2.0 is refused although it equals 2, and so is 18446744073709551615, which is above the
// int64 range.
const ReplyCase kReplyCases[] = {
    // Locations: required texts; the sets are lenient about their elements, not about their type.
    {Reader::kLocation,
     R"({"id": "fr-par", "city": "Paris", "country_code": "FR", "display_name": "Paris"})", "ok"},
    {Reader::kLocation, R"({"id": "fr-par", "city": "Paris", "country_code": "FR"})", "TypeError"},
    {Reader::kLocation,
     R"({"id": 7, "city": "Paris", "country_code": "FR", "display_name": "Paris"})", "TypeError"},
    {Reader::kLocation,
     R"({"id": "a", "city": "b", "country_code": "c", "display_name": "d", "supported_protocols": "openvpn"})",
     "TypeError"},
    {Reader::kLocation,
     R"({"id": "a", "city": "b", "country_code": "c", "display_name": "d", "supported_ip_families": {}})",
     "TypeError"},
    {Reader::kLocation, R"(["not", "an", "object"])", "TypeError"},
    // Devices and the device list.
    {Reader::kDevice,
     R"({"device_id": "d1", "name": null, "location": "elsewhere", "created_at": 12})", "ok"},
    {Reader::kDevice, R"({"device_id": "d1", "name": 3})", "TypeError"},
    {Reader::kDevice, R"({"device_id": "d1", "location": {"id": "x"}})", "TypeError"},
    {Reader::kDeviceList, R"({"devices": []})", "ok"},
    {Reader::kDeviceList, R"({"devices": [], "limit": null})", "ok"},
    {Reader::kDeviceList, R"({"devices": [], "limit": 0})", kInvalidList},
    {Reader::kDeviceList, R"({"devices": [], "limit": -1})", kInvalidList},
    {Reader::kDeviceList, R"({"devices": [], "limit": "2"})", kInvalidList},
    {Reader::kDeviceList, R"({"devices": [], "limit": 2.0})", kInvalidList},
    {Reader::kDeviceList, R"({"devices": [], "limit": 18446744073709551615})", kInvalidList},
    {Reader::kDeviceList, R"({"devices": {}})", kInvalidList},
    {Reader::kDeviceList, R"({})", kInvalidList},
    {Reader::kDeviceList, R"({"devices": [{"device_id": "d1"}, {"device_id": ""}]})",
     kInvalidDevice},
    {Reader::kDeviceList, R"({"devices": [{"device_id": 5}]})", kInvalidDevice},
    {Reader::kDeviceList, R"({"devices": ["d1"]})", kInvalidDevice},
    {Reader::kDeviceList, R"({"devices": [{"device_id": "d1"}, {"device_id": "d1"}]})",
     kDuplicates},
    {Reader::kDeviceList, R"({"devices": [{"device_id": "d1", "location": {"id": "x"}}]})",
     "TypeError"},
    // WireGuard registration, as patches of the complete reply above.
    {Reader::kWireGuard, R"({})", "ok"},
    {Reader::kWireGuard, R"({"dns": ["fd00::1", "9.9.9.9"]})", "ok"},
    {Reader::kWireGuard,
     R"({"dns": ["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5","1.1.1.6","1.1.1.7","1.1.1.8"]})",
     "ok"},
    {Reader::kWireGuard,
     R"({"dns": ["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5","1.1.1.6","1.1.1.7","1.1.1.8","1.1.1.9"]})",
     kInvalidNetwork},
    {Reader::kWireGuard, R"({"dns": []})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"dns": ["fe80::1%2"]})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"dns": ["10.64.0.1\u0000"]})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"dns": ["dns.example"]})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"dns": [1]})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"dns": null})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"allowed_ips": null})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"allowed_ips": "0.0.0.0/0"})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"address": "10.64.0.7"})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"address": "10.64.0.7/33"})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"address": "10.64.0.7/+3"})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"address": "10.64.0.7/32/1"})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"address": "fd00::7/128"})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"address": null})", "TypeError"},
    {Reader::kWireGuard, R"({"endpoint": 51820})", "TypeError"},
    {Reader::kWireGuard, R"({"server_public_key": null})", "TypeError"},
    {Reader::kWireGuard, R"({"addresses": ["10.64.0.7/32"]})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"ip_families": ["ipv4"]})", kInvalidNetwork},
    {Reader::kWireGuard, R"({"addresses": ["10.64.0.7/32"], "ip_families": ["ipv4"]})", "ok"},
    {Reader::kWireGuard, R"({"addresses": ["10.64.0.8/32"], "ip_families": ["ipv4"]})",
     kInvalidNetwork},
    {Reader::kWireGuard,
     R"({"addresses": ["10.64.0.7/32"], "ip_families": ["ipv4"], "allowed_ips": ["10.0.0.0/8"]})",
     kInvalidNetwork},
    {Reader::kWireGuard,
     R"({"addresses": ["10.64.0.7/32", "fd7a:115c::7/128"], "ip_families": ["ipv4", "ipv6"], "allowed_ips": ["0.0.0.0/0", "::/0"]})",
     "ok"},
    {Reader::kWireGuard,
     R"({"addresses": ["10.64.0.7/32", "fd7a:115c::7/64"], "ip_families": ["ipv4", "ipv6"], "allowed_ips": ["0.0.0.0/0", "::/0"]})",
     kInvalidNetwork},
    {Reader::kWireGuard,
     R"({"addresses": ["10.64.0.7/32", "2001:db8::7/128"], "ip_families": ["ipv4", "ipv6"], "allowed_ips": ["0.0.0.0/0", "::/0"]})",
     kInvalidNetwork},
    {Reader::kWireGuard,
     R"({"addresses": ["10.64.0.7/32", "fd7a:115c::7/128"], "ip_families": ["ipv4", "ipv6"], "allowed_ips": ["::/0", "0.0.0.0/0"]})",
     kInvalidNetwork},
    {Reader::kWireGuard,
     R"({"addresses": ["10.64.0.7/32", "fd7a:115c::7/128"], "ip_families": ["ipv6", "ipv4"], "allowed_ips": ["0.0.0.0/0", "::/0"]})",
     kInvalidNetwork},
    {Reader::kWireGuard,
     R"({"addresses": ["10.64.0.7/32", 7], "ip_families": ["ipv4", "ipv6"], "allowed_ips": ["0.0.0.0/0", "::/0"]})",
     kInvalidNetwork},
    // Profile: optional texts, a type check on the verification flag.
    {Reader::kProfile, R"({})", "ok"},
    {Reader::kProfile, R"({"user_id": null, "email_verified": false})", "ok"},
    {Reader::kProfile, R"({"email": 5})", "TypeError"},
    {Reader::kProfile, R"({"email_verified": "yes"})", "TypeError"},
    // Sign-in session.
    {Reader::kAuth, R"({"access_token": "a"})", "ok"},
    {Reader::kAuth, R"({"access_token": "abc def"})", kInvalidAuth},
    {Reader::kAuth, R"({"access_token": "abc\u007f"})", kInvalidAuth},
    {Reader::kAuth, R"({"access_token": "é"})", kInvalidAuth},
    {Reader::kAuth, R"({"access_token": ""})", kInvalidAuth},
    {Reader::kAuth, R"({"access_token": 12})", kInvalidAuth},
    {Reader::kAuth, R"({})", kInvalidAuth},
};

// Rows are independent of each other: the JSON is parsed anew for each one, and EXPECT lets the
// remaining rows run after a mismatch.
TEST(ReplyReaders, AcceptOrRefuseEachFixture) {
  for (const ReplyCase& c : kReplyCases) {
    Json json = ParseJsonDocument(c.json);
    if (c.reader == Reader::kWireGuard) {
      Json reply = ParseJsonDocument(kWireGuardReply);
      reply.merge_patch(json);
      json = reply;
    }
    // The row's own JSON is printed on failure. For WireGuard that is the short patch, not the
    // merged reply.
    EXPECT_EQ(Read(c.reader, json), c.outcome) << c.json;
  }
}

// Checks both sides of the length limit: 8192 characters pass and 8193 are refused with the
// sign-in message.
TEST(ReplyReaders, AccessTokenLengthLimit) {
  EXPECT_EQ(Read(Reader::kAuth, Json{{"access_token", std::string(8192, '~')}}), "ok");
  EXPECT_EQ(Read(Reader::kAuth, Json{{"access_token", std::string(8193, '~')}}), kInvalidAuth);
  const AuthSession session = AuthSession::FromJson(Json{{"access_token", "tok.EN-1!"}});
  // The token is rebuilt from its iterators, so the check needs only a range of characters and not
  // a std::string member.
  EXPECT_EQ(std::string(session.access_token.begin(), session.access_token.end()), "tok.EN-1!");
}

// Elements that are not a known name are skipped without refusing the location. Names match by
// exact case, so "OpenVPN" and "IPV4" count as unknown, just like the number 3.
TEST(Location, ReadsTheProtocolAndFamilySets) {
  const Location location =
      Location::FromJson(ParseJsonDocument(R"({"id": "fr-par", "city": "Paris",
      "country_code": "FR", "display_name": "Paris 1", "supported_protocols": ["openvpn", "OpenVPN", 3, "openvpn"],
      "supported_ip_families": ["ipv6", "ipv4", "ipv6", "IPV4"]})"));
  EXPECT_EQ(location.id, "fr-par");
  EXPECT_EQ(location.display_name, "Paris 1");
  EXPECT_EQ(location.supported_protocols, std::vector{VpnProtocol::kOpenVpn});
  // Repeats are dropped and the order of first appearance is kept: ipv6, ipv4, ipv6, IPV4 becomes
  // IPv6, IPv4. Sorting the set would break this.
  EXPECT_EQ(location.supported_ip_families, (std::vector{IpFamily::kIpv6, IpFamily::kIpv4}));
  EXPECT_TRUE(location.SupportsIpv6());

  // Whatever leaves a set without a known element gives the same default, WireGuard or IPv4: an
  // empty array, an array of unknown names, null, or no member at all. A string or an object in
  // that place is a TypeError instead, as the table shows.
  for (const std::string_view sets :
       {R"("supported_protocols": [], "supported_ip_families": ["x"])",
        R"("supported_protocols": null)", R"("other": 1)"}) {
    // The fixed part ends with a comma, so the appended text must hold at least one member or the
    // JSON would not parse. That is why the case with both sets absent carries an unrelated
    // "other" member.
    const Location fallback = Location::FromJson(ParseJsonDocument(
        std::string(R"({"id": "a", "city": "b", "country_code": "c", "display_name": "d", )") +
        std::string(sets) + "}"));
    EXPECT_EQ(fallback.supported_protocols, std::vector{VpnProtocol::kWireGuard}) << sets;
    EXPECT_EQ(fallback.supported_ip_families, std::vector{IpFamily::kIpv4}) << sets;
    EXPECT_FALSE(fallback.SupportsIpv6());
  }
}

// The first device has every optional member and the second has only its id and an unreadable
// date, so the two show the values read and the defaults side by side.
TEST(DeviceList, ReadsDevicesWithTheirDefaults) {
  const DeviceList list = DeviceList::FromJson(ParseJsonDocument(R"({"devices": [
      {"device_id": "d1", "name": "Bureau", "created_at": "2026-03-01T08:30:00.250+01:00",
       "location": {"id": "fr-par", "city": "Paris", "country_code": "FR", "display_name": "Paris"}},
      {"device_id": "d2", "created_at": "yesterday"}], "limit": 5})"));
  EXPECT_EQ(list.limit, 5);
  // ASSERT rather than EXPECT, because the lines below index the list. The check on the location
  // is an ASSERT for the same reason: the next line dereferences it.
  ASSERT_EQ(list.devices.size(), 2u);
  EXPECT_EQ(list.devices[0].name, "Bureau");
  ASSERT_TRUE(list.devices[0].location);
  EXPECT_EQ(list.devices[0].location->city, "Paris");
  using namespace std::chrono;
  // The offset is subtracted to get UTC: 08:30:00.250 at +01:00 is 07:30:00.250, written here as
  // 7h + 30min + 250ms. The fraction of a second must survive as well.
  const UtcInstant expected = sys_days(year(2026) / 3 / 1) + 7h + 30min + 250ms;
  EXPECT_EQ(list.devices[0].created_at, expected);
  // A missing name is replaced by this display text, while a name of the wrong type is refused
  // with TypeError in the table.
  EXPECT_EQ(list.devices[1].name, "Appareil sans nom");
  EXPECT_FALSE(list.devices[1].location);
  // A date that can't be read leaves created_at empty and does not refuse the device, so one bad
  // date can't lose the whole list.
  EXPECT_FALSE(list.devices[1].created_at);
  // Without a limit member the reader supplies 2. A limit that is present but invalid is refused
  // and does not fall back to this value.
  EXPECT_EQ(DeviceList::FromJson(ParseJsonDocument(R"({"devices": []})")).limit, 2);
}

// Reads the same reply twice, first with the single address only, then with the dual-stack lists
// added.
TEST(DeviceConfiguration, KeepsSingleAndDualStackShapes) {
  Json reply = ParseJsonDocument(kWireGuardReply);
  const DeviceConfiguration single = DeviceConfiguration::FromJson(reply);
  EXPECT_EQ(single.device_id, "dev-1");
  EXPECT_EQ(single.endpoint, "198.51.100.4:51820");
  EXPECT_EQ(single.dns, std::vector<std::string>{"10.64.0.1"});
  // The reply has neither addresses nor ip_families here. The reader fills them from the single
  // address, so callers find the same members set in both shapes.
  EXPECT_EQ(single.addresses, std::vector<std::string>{"10.64.0.7/32"});
  EXPECT_EQ(single.allowed_ips, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(single.ip_families, std::vector{IpFamily::kIpv4});
  EXPECT_EQ(single.EffectiveAddresses(), std::vector<std::string>{"10.64.0.7/32"});

  // The patch leaves "address" in place, because the reader wants it among the listed addresses.
  // An fc00 address is accepted here as the fd7a one is in the table, where 2001:db8::7 is
  // refused.
  reply.merge_patch(ParseJsonDocument(R"({"addresses": ["10.64.0.7/32", "fc00::7/128"],
      "ip_families": ["ipv4", "ipv6"], "allowed_ips": ["0.0.0.0/0", "::/0"]})"));
  const DeviceConfiguration dual = DeviceConfiguration::FromJson(reply);
  EXPECT_EQ(dual.addresses, (std::vector<std::string>{"10.64.0.7/32", "fc00::7/128"}));
  EXPECT_EQ(dual.allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(dual.ip_families, (std::vector{IpFamily::kIpv4, IpFamily::kIpv6}));
  EXPECT_EQ(dual.EffectiveAddresses(), dual.addresses);
}

// A complete OpenVPN activation for device "dev_7f3a-1" with the checked-in PEM fixtures.
Json OpenVpnReply() {
  // Builds a new reply on each call, so a test may change its copy freely. The only device id that
  // matches is "dev_7f3a-1", which callers must pass to the reader for a successful read.
  Json reply = ParseJsonDocument(R"({"device_id": "dev_7f3a-1", "protocol": "openvpn",
      "endpoint": "198.51.100.9", "server_name": "par-1.vpn.example", "ciphers": ["AES-256-GCM", "CHACHA20-POLY1305"],
      "dns": ["10.8.0.1"], "address": "10.8.0.6/24", "remote_cert_tls_server": true,
      "not_after": "2027-12-15T00:00:00Z"})");
  // The PEM texts are assigned to the parsed object and not written into the literal, so their
  // line ends need no JSON escaping and reach the reader exactly as they are in the files.
  reply["certificate_pem"] = FixtureText("client_certificate.pem");
  reply["ca_certificate_pem"] = FixtureText("ca_certificates.pem");
  reply["tls_crypt_v2_client_key"] = FixtureText("tls_crypt_v2_client_key.pem");
  return reply;
}

// One change to the reply of OpenVpnReply, with the outcome expected when it is read for
// "dev_7f3a-1".
struct PatchCase {
  std::string_view patch;  // merge patch of the complete reply (null drops a key)
  std::string_view outcome;
};

// The empty patch comes first and shows that the base reply itself is accepted; without it the
// refusals below would prove little. A missing or mistyped member gives the profile message here,
// not TypeError as in the WireGuard reader. The endpoint must be an IPv4 address, DNS servers must
// be IPv4 too, and remote_cert_tls_server must be the boolean true. The network message appears
// only for a mistyped allowed_ips and for addresses without ip_families.
const PatchCase kOpenVpnCases[] = {
    {R"({})", "ok"},
    {R"({"allowed_ips": ["0.0.0.0/0"]})", "ok"},
    {R"({"server_name": "a", "ciphers": ["x"], "dns": ["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5","1.1.1.6","1.1.1.7","1.1.1.8"]})",
     "ok"},
    {R"({"not_after": "2027-12-15T00:00:00.5+02:00"})", "ok"},
    {R"({"device_id": "dev_7f3a-2"})", kInvalidProfile},
    {R"({"device_id": null})", kInvalidProfile},
    {R"({"device_id": 7})", kInvalidProfile},
    {R"({"protocol": "wireguard"})", kInvalidProfile},
    {R"({"protocol": null})", kInvalidProfile},
    {R"({"endpoint": "vpn.example"})", kInvalidProfile},
    {R"({"endpoint": "2001:db8::9"})", kInvalidProfile},
    {R"({"endpoint": null})", kInvalidProfile},
    {R"({"server_name": ".par"})", kInvalidProfile},
    {R"({"server_name": "par 1"})", kInvalidProfile},
    {R"({"server_name": null})", kInvalidProfile},
    {R"({"ciphers": []})", kInvalidProfile},
    {R"({"ciphers": ["AES 256"]})", kInvalidProfile},
    {R"({"ciphers": "AES-256-GCM"})", kInvalidProfile},
    {R"({"dns": []})", kInvalidProfile},
    {R"({"dns": ["fd00::1"]})", kInvalidProfile},
    {R"({"dns": ["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5","1.1.1.6","1.1.1.7","1.1.1.8","1.1.1.9"]})",
     kInvalidProfile},
    {R"({"address": "10.8.0.6"})", kInvalidProfile},
    {R"({"address": "10.8.0.6/33"})", kInvalidProfile},
    {R"({"remote_cert_tls_server": null})", kInvalidProfile},
    {R"({"remote_cert_tls_server": false})", kInvalidProfile},
    {R"({"remote_cert_tls_server": "true"})", kInvalidProfile},
    {R"({"allowed_ips": "0.0.0.0/0"})", kInvalidNetwork},
    {R"({"addresses": ["10.8.0.6/24"]})", kInvalidNetwork},
    {R"({"addresses": ["10.8.0.6/24", "fd00::6/128"], "ip_families": ["ipv4", "ipv6"], "allowed_ips": ["0.0.0.0/0", "::/0"]})",
     "ok"},
    {R"({"not_after": "2027-12-15"})", kInvalidProfile},
    {R"({"not_after": "2027-13-15T00:00:00Z"})", kInvalidProfile},
    {R"({"not_after": "27-12-15T00:00:00Z"})", kInvalidProfile},
    {R"({"not_after": null})", kInvalidProfile},
    {R"({"certificate_pem": ""})", kInvalidProfile},
    {R"({"certificate_pem": null})", kInvalidProfile},
    {R"({"tls_crypt_v2_client_key": null})", kInvalidProfile},
};

TEST(OpenVpnActivation, AcceptsOnlyTheExactProfile) {
  for (const PatchCase& c : kOpenVpnCases) {
    // Rebuilt for every row, since merge_patch changes the reply in place and the patches would
    // otherwise add up.
    Json reply = OpenVpnReply();
    reply.merge_patch(ParseJsonDocument(c.patch));
    EXPECT_EQ(OutcomeOf([&] { OpenVpnActivation::FromJson(reply, "dev_7f3a-1"); }), c.outcome)
        << c.patch;
  }
}

TEST(OpenVpnActivation, HoldsThePemTextsTheyCameWith) {
  Json reply = OpenVpnReply();
  const std::string ca = FixtureText("ca_certificates.pem");
  const std::string key = FixtureText("tls_crypt_v2_client_key.pem");
  // The same reply that is read below is refused for another device id, so the id passed by the
  // caller decides, not just the id's form.
  EXPECT_EQ(OutcomeOf([&] { OpenVpnActivation::FromJson(reply, "dev_7f3a-2"); }), kInvalidProfile);

  const OpenVpnActivation activation = OpenVpnActivation::FromJson(reply, "dev_7f3a-1");
  EXPECT_EQ(activation.endpoint, "198.51.100.9");
  EXPECT_EQ(activation.ciphers, (std::vector<std::string>{"AES-256-GCM", "CHACHA20-POLY1305"}));
  // The base reply has no allowed_ips, and the OpenVPN reader leaves the list empty. The WireGuard
  // reader refuses a reply without it.
  EXPECT_TRUE(activation.allowed_ips.empty());
  // Only the single address was sent, so this is the list built from it, with its /24 prefix kept.
  EXPECT_EQ(activation.EffectiveAddresses(), std::vector<std::string>{"10.8.0.6/24"});
  // The texts must come back byte for byte. Normalising line ends or trimming the blank line
  // between the two CA certificates would fail these comparisons.
  EXPECT_EQ(activation.certificate_pem, FixtureText("client_certificate.pem"));
  EXPECT_EQ(activation.ca_certificate_pem, ca);
  EXPECT_EQ(std::string(activation.tls_crypt_v2_client_key.begin(),
                        activation.tls_crypt_v2_client_key.end()),
            key);

  // Each PEM field is held to its own label, block count and size.
  const std::string certificate = FixtureText("client_certificate.pem");
  // Each row puts a well-formed PEM text into a field where it doesn't belong, so malformed PEM
  // can't be the cause of the refusal.
  const struct {
    std::string_view field;
    std::string text;
  } refused[] = {
      {"certificate_pem", ca},      // two blocks where one is allowed
      {"certificate_pem", key},     // another label
      {"ca_certificate_pem", key},  // another label
      {"tls_crypt_v2_client_key", certificate},
      {"tls_crypt_v2_client_key", key + "\n" + key},
  };
  for (const auto& r : refused) {
    // Works on a copy, so that the other PEM fields are valid again for the next row.
    Json changed = reply;
    changed[r.field] = r.text;
    EXPECT_EQ(OutcomeOf([&] { OpenVpnActivation::FromJson(changed, "dev_7f3a-1"); }),
              kInvalidProfile)
        << r.field;
  }
}

// The delay can come from the caller's header value or from the body. The header wins when there
// is one, the body is used next, and 2 seconds apply when neither gives a whole number.
TEST(LocationMigration, ReadsTheRetryFromHeaderOrBody) {
  // Left without its closing brace on purpose: each body_tail supplies it, alone or after one more
  // member.
  const std::string base =
      R"({"migration_id": "m_1", "device_id": "dev-1", "source_location_id": "fr-par",
      "target_location_id": "de-fra", "status": "draining")";
  // Accepted delays run from 0 to 120. In the body 3.0 counts as 3, while 3.5 and "7" are ignored
  // and give 2. Whole numbers out of range are refused, among them 121.0, 1e300 and 2^64 - 1,
  // which would turn into -1 if it were cut down to int64. A header of 9 hides a body value of
  // 500, which is then not checked, but a header of 121 is refused even though the body holds a
  // valid 5.
  const struct {
    std::string_view body_tail;
    // Empty when there was no header; -1 is a header value like any other and is refused.
    std::optional<int64_t> header;
    std::string_view outcome;
    int64_t retry;
  } cases[] = {
      {"}", std::nullopt, "ok", 2},
      {R"(, "retry_after_seconds": 3.0})", std::nullopt, "ok", 3},
      {R"(, "retry_after_seconds": 3.5})", std::nullopt, "ok", 2},
      {R"(, "retry_after_seconds": "7"})", std::nullopt, "ok", 2},
      {R"(, "retry_after_seconds": 0})", std::nullopt, "ok", 0},
      {R"(, "retry_after_seconds": 120})", std::nullopt, "ok", 120},
      {R"(, "retry_after_seconds": 121})", std::nullopt, kInvalidMigration, 0},
      {R"(, "retry_after_seconds": 121.0})", std::nullopt, kInvalidMigration, 0},
      {R"(, "retry_after_seconds": 1e300})", std::nullopt, kInvalidMigration, 0},
      {R"(, "retry_after_seconds": 18446744073709551615})", std::nullopt, kInvalidMigration, 0},
      {R"(, "retry_after_seconds": -1})", std::nullopt, kInvalidMigration, 0},
      {R"(, "retry_after_seconds": 5})", 121, kInvalidMigration, 0},
      {R"(, "retry_after_seconds": 500})", 9, "ok", 9},
      {"}", -1, kInvalidMigration, 0},
  };
  for (const auto& c : cases) {
    const Json body = ParseJsonDocument(base + std::string(c.body_tail));
    EXPECT_EQ(OutcomeOf([&] { LocationMigration::FromJson(body, "dev-1", c.header); }), c.outcome)
        << c.body_tail;
    // A refused row has no migration to look at, and calling FromJson again would throw out of the
    // test. The 0 in the retry column of those rows is never compared.
    if (c.outcome == "ok") {
      EXPECT_EQ(LocationMigration::FromJson(body, "dev-1", c.header).retry_after_seconds, c.retry)
          << c.body_tail;
    }
  }
}

// Starts from a reply that is checked to be readable, then breaks one member at a time. Unlike
// some other readers, this one reports wrong types and missing members with its own message.
TEST(LocationMigration, RefusesEveryMalformedField) {
  const Json good = ParseJsonDocument(R"({"migration_id": "m_1", "device_id": "dev-1",
      "source_location_id": "fr-par", "target_location_id": "de-fra", "status": "ready"})");
  const LocationMigration migration = LocationMigration::FromJson(good, "dev-1", std::nullopt);
  EXPECT_EQ(migration.migration_id, "m_1");
  EXPECT_EQ(migration.target_location_id, "de-fra");
  EXPECT_EQ(migration.status, LocationMigrationStatus::kReady);

  // "Ready" differs from the accepted "ready" only by its capital, so status names are matched by
  // exact case. The null patches remove the member.
  for (const std::string_view patch :
       {R"({"device_id": "dev-2"})", R"({"migration_id": "m 1"})", R"({"migration_id": ""})",
        R"({"source_location_id": null})", R"({"target_location_id": 4})", R"({"status": "Ready"})",
        R"({"status": null})"}) {
    Json changed = good;
    changed.merge_patch(ParseJsonDocument(patch));
    EXPECT_EQ(OutcomeOf([&] { LocationMigration::FromJson(changed, "dev-1", std::nullopt); }),
              kInvalidMigration)
        << patch;
  }
  Json long_id = good;
  // The longest accepted id has 128 characters, and one more is refused. Both ids use a letter
  // that is valid anyway, so only the length can decide.
  long_id["migration_id"] = std::string(128, 'm');
  EXPECT_EQ(OutcomeOf([&] { LocationMigration::FromJson(long_id, "dev-1", std::nullopt); }), "ok");
  long_id["migration_id"] = std::string(129, 'm');
  EXPECT_EQ(OutcomeOf([&] { LocationMigration::FromJson(long_id, "dev-1", std::nullopt); }),
            kInvalidMigration);
  // A body that isn't an object gets the migration message too, where Location answers an array
  // with TypeError.
  EXPECT_EQ(OutcomeOf([&] { LocationMigration::FromJson(Json::array(), "dev-1", std::nullopt); }),
            kInvalidMigration);
}

}  // namespace
}  // namespace kivovpn::app
