// The rules a connect request must meet before the engine uses it, one refusal at a time, and the
// normalized PEM texts and network contract that a request meeting them yields.
#include "windows/runner/service/openvpn/openvpn_request_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "windows/runner/common/openvpn_identity/testing/test_certificate_authority.h"

namespace kivovpn::openvpn {
namespace {

using Texts = std::vector<std::string>;

// The tests take a request that meets every rule, break or stretch one part of it, and check
// whether CheckOpenVpnImportRequest accepts it and what it writes to its output. The fixture
// issues a real client certificate from a test authority, while the tls-crypt-v2 key is a fixed
// PEM block with a tiny body. A refusal must leave the output's texts empty. An accepted request
// yields PEM texts with plain LF line ends and a contract with the addresses, prefix lengths and
// DNS servers.
constexpr char kTlsCryptV2Key[] =
    "-----BEGIN OpenVPN tls-crypt-v2 client key-----\nQUJD\n"
    "-----END OpenVPN tls-crypt-v2 client key-----\n";

// The search goes on behind the inserted text. Turning "\n" into "\r\n" in "A\nB" finds position 1
// and continues at 3; continuing at 1 would find the same line feed again without end. The text to
// find must not be empty, or the loop never stops.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Str(const platform::SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }

Texts Numbered(const std::string& prefix, size_t count) {
  Texts texts;
  for (size_t i = 1; i <= count; ++i) texts.push_back(prefix + std::to_string(i));
  return texts;
}

class OpenVpnRequestChecksTest : public ::testing::Test {
 protected:
  // IPv6 is off and allowed_ips stays empty, which is accepted. The first entry of addresses
  // repeats address, as the rules demand, so a case that changes one must change both unless the
  // mismatch is its point.
  OpenVpnImportRequest Valid() const {
    OpenVpnImportRequest request;
    request.certificate_pem = certificate_;
    request.ca_certificate_pem = ca_.CertificatePem();
    request.tls_crypt_v2_client_key = kTlsCryptV2Key;
    request.endpoint = "192.0.2.1";
    request.address = "10.8.0.2/24";
    request.addresses = {"10.8.0.2/24"};
    request.server_name = "server_1";
    request.dns = {"10.8.0.1"};
    request.ciphers = {"AES-256-GCM"};
    request.remote_cert_tls_server = true;
    return request;
  }

  // Sets the three things that IPv6 needs together: the switch, a second address and both default
  // routes. It reads r.address for the first entry, so that field must be filled before the call.
  static void EnableIpv6(OpenVpnImportRequest& r, std::string address) {
    r.ipv6_enabled = true;
    r.addresses = {r.address, std::move(address)};
    r.allowed_ips = {"0.0.0.0/0", "::/0"};
  }

  // Must stay declared before certificate_, which is issued from it: members are initialized in
  // the order of their declaration.
  const testing::TestCertificateAuthority ca_;
  const std::string certificate_ = ca_.IssueForKey(testing::MakePrivateKeyPem());
};

TEST_F(OpenVpnRequestChecksTest, EachRuleInTurn) {
  using Change = std::function<void(OpenVpnImportRequest&)>;
  // Limits are tested on both sides: 253 and 254 characters for the server name, 16 and 17
  // ciphers, 64 and 65 characters for a cipher, 8 and 9 DNS servers. The NUL case passes the
  // length 9, eight characters and the NUL, because without it the string would end early and be a
  // valid address.
  const struct {
    const char* name;
    Change change;
    bool accepted;
  } cases[] = {
      {"valid", [](OpenVpnImportRequest&) {}, true},
      {"host-name endpoint", [](auto& r) { r.endpoint = "vpn.example.com"; }, false},
      {"endpoint with a port", [](auto& r) { r.endpoint = "10.0.0.1:1194"; }, false},
      {"endpoint with a NUL", [](auto& r) { r.endpoint = std::string("10.0.0.1\0", 9); }, false},
      {"address without prefix", [](auto& r) { r.address = r.addresses[0] = "10.8.0.2"; }, false},
      {"server name with dots", [](auto& r) { r.server_name = "vpn.example.com"; }, true},
      {"server name of 253", [](auto& r) { r.server_name = std::string(253, 'a'); }, true},
      {"server name of 254", [](auto& r) { r.server_name = std::string(254, 'a'); }, false},
      {"server name with a space", [](auto& r) { r.server_name = "vpn one"; }, false},
      {"empty server name", [](auto& r) { r.server_name.clear(); }, false},
      {"remote certificate not required",
       [](auto& r) { r.remote_cert_tls_server = false; }, false},
      {"no cipher", [](auto& r) { r.ciphers.clear(); }, false},
      {"sixteen ciphers", [](auto& r) { r.ciphers = Numbered("C", 16); }, true},
      {"seventeen ciphers", [](auto& r) { r.ciphers = Numbered("C", 17); }, false},
      {"cipher with a dot", [](auto& r) { r.ciphers = {"AES-256.GCM"}; }, false},
      {"cipher of 64", [](auto& r) { r.ciphers = {std::string(64, 'c')}; }, true},
      {"cipher of 65", [](auto& r) { r.ciphers = {std::string(65, 'c')}; }, false},
      {"no DNS server", [](auto& r) { r.dns.clear(); }, false},
      {"eight DNS servers", [](auto& r) { r.dns = Numbered("10.8.0.", 8); }, true},
      {"nine DNS servers", [](auto& r) { r.dns = Numbered("10.8.0.", 9); }, false},
      {"IPv6 DNS server", [](auto& r) { r.dns = {"fd00::1"}; }, false},
      {"first address not the address", [](auto& r) { r.addresses = {"10.8.0.3/24"}; }, false},
      {"IPv6 with a unique local host address",
       [](auto& r) { EnableIpv6(r, "fd00::2/128"); }, true},
      {"IPv6 with fc00::/7's other half", [](auto& r) { EnableIpv6(r, "fc01::2/128"); }, true},
      {"IPv6 with a global address", [](auto& r) { EnableIpv6(r, "2001:db8::2/128"); }, false},
      {"IPv6 with prefix 64", [](auto& r) { EnableIpv6(r, "fd00::2/64"); }, false},
      {"IPv6 without the IPv6 default route",
       [](auto& r) {
         EnableIpv6(r, "fd00::2/128");
         // Comes after EnableIpv6, which would otherwise put the IPv6 default route back.
         r.allowed_ips = {"0.0.0.0/0"};
       },
       false},
      {"IPv6 off with both default routes",
       [](auto& r) { r.allowed_ips = {"0.0.0.0/0", "::/0"}; }, false},
      {"IPv6 off with the IPv4 default route", [](auto& r) { r.allowed_ips = {"0.0.0.0/0"}; },
       true},
      {"IPv6 off with another allowed IP", [](auto& r) { r.allowed_ips = {"10.0.0.0/8"}; },
       false},
      {"IPv6 off with two addresses",
       [](auto& r) { r.addresses.push_back("fd00::2/128"); }, false},
  };
  for (const auto& c : cases) {
    OpenVpnImportRequest request = Valid();
    c.change(request);
    CheckedOpenVpnRequest checked;
    EXPECT_EQ(CheckOpenVpnImportRequest(request, checked), c.accepted) << c.name;
    // The contract is marked as recorded only for an accepted request, so a refused one cannot be
    // mistaken for a usable result.
    EXPECT_EQ(checked.contract.contract_recorded, c.accepted) << c.name;
    EXPECT_EQ(checked.certificate_pem.empty(), !c.accepted) << c.name;
  }
}

TEST_F(OpenVpnRequestChecksTest, PemTextsAreNormalizedOrRefused) {
  const std::string ca = ca_.CertificatePem();
  // A second authority makes the bundle hold two different certificates, so a lost or repeated one
  // shows in the comparison.
  const std::string other_ca = testing::TestCertificateAuthority().CertificatePem();
  // The oversized text is padded with line feeds only. Blank lines as such are accepted between
  // certificates, so it is the length that gets it refused.
  const struct {
    const char* name;
    std::string certificate;
    std::string ca;
    std::string key;
    bool accepted;
  } cases[] = {
      {"CR LF line ends", Replace(certificate_, "\n", "\r\n"), Replace(ca, "\n", "\r\n"),
       Replace(kTlsCryptV2Key, "\n", "\r\n"), true},
      {"blank lines between CA certificates", certificate_, ca + "\n\n" + other_ca, kTlsCryptV2Key,
       true},
      {"two certificates for the client's", certificate_ + certificate_, ca, kTlsCryptV2Key, false},
      {"a lone CR", certificate_, Replace(ca, "\n", "\r"), kTlsCryptV2Key, false},
      {"oversized CA text", certificate_, ca + std::string(65'536, '\n'), kTlsCryptV2Key, false},
      {"a certificate in place of the key", certificate_, ca, certificate_, false},
  };
  for (const auto& c : cases) {
    OpenVpnImportRequest request = Valid();
    request.certificate_pem = c.certificate;
    request.ca_certificate_pem = c.ca;
    request.tls_crypt_v2_client_key = c.key;
    CheckedOpenVpnRequest checked;
    // Stops at a wrong verdict, because the checks below depend on it: a refusal must leave three
    // empty texts, an acceptance three normalized ones.
    ASSERT_EQ(CheckOpenVpnImportRequest(request, checked), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_TRUE(checked.certificate_pem.empty() && checked.ca_pem.empty() &&
                  checked.tls_crypt_v2_key.empty())
          << c.name;
      continue;
    }
    EXPECT_EQ(Str(checked.certificate_pem), certificate_) << c.name;
    EXPECT_EQ(Str(checked.tls_crypt_v2_key), kTlsCryptV2Key) << c.name;
    // Only the case with two CA certificates has two line feeds in a row, and its blank lines must
    // vanish from the result. In the CR LF case a CR stands between them, so the plain certificate
    // is expected.
    EXPECT_EQ(Str(checked.ca_pem), c.ca.find("\n\n") != std::string::npos ? ca + other_ca : ca)
        << c.name;
  }
}

TEST_F(OpenVpnRequestChecksTest, YieldsTheNetworkContract) {
  OpenVpnImportRequest request = Valid();
  EnableIpv6(request, "fd00::2/128");
  request.dns = {"10.8.0.1", "10.8.0.9"};
  CheckedOpenVpnRequest checked;
  ASSERT_TRUE(CheckOpenVpnImportRequest(request, checked));
  EXPECT_EQ(checked.contract.expected.addresses, (Texts{"10.8.0.2", "fd00::2"}));
  EXPECT_EQ(checked.contract.expected_prefix_lengths, (std::vector<uint32_t>{24, 128}));
  EXPECT_EQ(checked.contract.expected.dns_servers, (Texts{"10.8.0.1", "10.8.0.9"}));
  // The same object passes from filled to empty here, which the refusal cases cannot show because
  // their texts are never seen filled.
  checked.WipeTexts();
  EXPECT_TRUE(checked.certificate_pem.empty() && checked.ca_pem.empty() &&
              checked.tls_crypt_v2_key.empty());
}

}  // namespace
}  // namespace kivovpn::openvpn
