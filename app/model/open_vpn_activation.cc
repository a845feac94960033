// The reader of the OpenVPN profile creation and renewal reply: every field the tunnel will use is
// held to its exact form here, so nothing loose reaches the OpenVPN channel.
#include <algorithm>

#include "app/model/iso_date_time.h"
#include "app/model/models.h"
#include "app/model/pem_check.h"
#include "app/model/reply_fields.h"
#include "app/model/tunnel_ip_configuration.h"
#include "app/runtime/failure.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::app {
namespace {

constexpr size_t kMaxDnsServers = 8;
constexpr size_t kMaxCertificateBytes = 65536;
constexpr size_t kMaxClientKeyBytes = 8192;
constexpr size_t kMaxCipherName = 64;
constexpr size_t kMaxDeviceId = 128;
constexpr size_t kMaxServerName = 253;

// Every refusal raised in this reader carries this one message. Being noreturn, it lets the code
// after a check rely on what was checked.
[[noreturn]] void Refuse() { throw FormatError("Profil OpenVPN invalide."); }

// Non-empty text without NUL, or the refusal.
const std::string& ProfileText(const Json& object, std::string_view key) {
  const Json* value = FindMember(object, key);
  if (value == nullptr || !value->is_string()) Refuse();
  // The returned reference points into the reply and is valid only as long as the reply is;
  // FromJson copies what it keeps.
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || ContainsNul(text)) Refuse();
  return text;
}

// Only the form matters here; the parsed bytes are dropped and the text itself is kept.
bool IsIpv4Address(std::string_view text) {
  std::array<uint8_t, 4> address{};
  return platform::ParseIpv4Address(text, address);
}

// [A-Za-z0-9][A-Za-z0-9._-]{0,252}
bool IsServerName(std::string_view text) {
  const auto alphanumeric = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The empty test comes first because text[0] and begin() + 1 below need at least one character.
  if (text.empty() || text.size() > kMaxServerName || !alphanumeric(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return alphanumeric(c) || c == '.' || c == '_' || c == '-'; });
}

// Four digits, "-", two digits, "-", two digits and "T", then the rest of a date-time.
bool IsNotAfter(std::string_view text) {
  // "d" stands for a digit, any other character for itself. "2031-4-05T00:00:00Z" fails at index
  // 6, where a digit is due and "-" stands. Month 13 fits the shape, so the date-time parser has
  // the last word.
  constexpr std::string_view kShape = "dddd-dd-ddT";
  if (text.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool matches =
        kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!matches) return false;
  }
  return ParseIsoDateTime(text).has_value();
}

// The reference returned is ProfileText's, so it too points into the reply. The limit applies to
// the whole text, markers and line ends included.
const std::string& PemText(const Json& object, std::string_view key, PemBlockCount count,
                           std::string_view label, size_t max_bytes) {
  const std::string& text = ProfileText(object, key);
  if (!IsStrictPemSequence(text, count, label, max_bytes)) Refuse();
  return text;
}

}  // namespace

std::vector<std::string> OpenVpnActivation::EffectiveAddresses() const {
  return addresses.empty() ? std::vector<std::string>{address} : addresses;
}

// Reads the fields one after another and refuses at the first that fails. The activation is local
// until the return, so a caller never sees a half-filled one.
OpenVpnActivation OpenVpnActivation::FromJson(const Json& object,
                                              std::string_view requested_device_id) {
  if (!object.is_object()) Refuse();
  OpenVpnActivation activation;
  activation.device_id = ProfileText(object, "device_id");
  // Matching the request is not enough: the id must also have the identifier form, which covers a
  // malformed id on the requesting side.
  if (activation.device_id != requested_device_id ||
      !IsIdentifierText(activation.device_id, kMaxDeviceId)) {
    Refuse();
  }
  // A missing protocol is an empty optional, which compares unequal to the text and is refused as
  // well.
  if (TextMember(object, "protocol") != "openvpn") Refuse();
  activation.endpoint = ProfileText(object, "endpoint");
  if (!IsIpv4Address(activation.endpoint)) Refuse();
  activation.server_name = ProfileText(object, "server_name");
  if (!IsServerName(activation.server_name)) Refuse();

  const Json* ciphers = FindMember(object, "ciphers");
  if (ciphers == nullptr || !ciphers->is_array() || ciphers->empty()) Refuse();
  // One bad name refuses the whole reply instead of being skipped; the names keep the reply's
  // order.
  for (const Json& cipher : *ciphers) {
    if (!cipher.is_string() ||
        !IsIdentifierText(cipher.get_ref<const std::string&>(), kMaxCipherName)) {
      Refuse();
    }
    activation.ciphers.push_back(cipher.get<std::string>());
  }

  const Json* dns = FindMember(object, "dns");
  // One to eight servers; a ninth refuses the reply instead of being cut off.
  if (dns == nullptr || !dns->is_array() || dns->empty() || dns->size() > kMaxDnsServers) Refuse();
  for (const Json& server : *dns) {
    if (!server.is_string() || !IsIpv4Address(server.get_ref<const std::string&>())) Refuse();
    activation.dns.push_back(server.get<std::string>());
  }

  activation.address = ProfileText(object, "address");
  // Checked before the address is passed on to ParseTunnelIpConfiguration below.
  if (!IsIpv4Cidr(activation.address)) Refuse();
  const Json* remote_cert_tls = FindMember(object, "remote_cert_tls_server");
  // Only the JSON boolean true passes: a missing key, false, 1 and "true" are refused. The member
  // can therefore keep its default of true.
  if (remote_cert_tls == nullptr || *remote_cert_tls != Json(true)) Refuse();

  // Stays empty when the reply has no such key, and the parser below is given the empty list.
  std::vector<std::string> allowed_ips;
  if (const Json* allowed = FindMember(object, "allowed_ips"))
    allowed_ips = NetworkStringList(allowed);
  TunnelIpConfiguration tunnel =
      ParseTunnelIpConfiguration(object, activation.address, std::move(allowed_ips));
  // The lists come from the parser's result, not straight from the reply; the local allowed_ips
  // has been moved from by now.
  activation.addresses = std::move(tunnel.addresses);
  activation.allowed_ips = std::move(tunnel.allowed_ips);
  activation.ip_families = std::move(tunnel.ip_families);

  // Held to its form only and not kept: the tunnel takes the validity from the certificate itself.
  if (!IsNotAfter(ProfileText(object, "not_after"))) Refuse();

  // The device certificate must be a single block, while the CA text may hold several. The size
  // limit applies to each text as a whole, not to each block.
  activation.certificate_pem = PemText(object, "certificate_pem", PemBlockCount::kExactlyOne,
                                       "CERTIFICATE", kMaxCertificateBytes);
  activation.ca_certificate_pem = PemText(object, "ca_certificate_pem", PemBlockCount::kOneOrMore,
                                          "CERTIFICATE", kMaxCertificateBytes);
  const std::string& key = PemText(object, "tls_crypt_v2_client_key", PemBlockCount::kExactlyOne,
                                   "OpenVPN tls-crypt-v2 client key", kMaxClientKeyBytes);
  // Copies the bytes into the wiping container; the key never passes through an ordinary string of
  // the activation.
  activation.tls_crypt_v2_client_key = platform::SecretBytes(key.begin(), key.end());
  return activation;
}

}  // namespace kivovpn::app
