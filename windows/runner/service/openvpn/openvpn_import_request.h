// An OpenVPN connect as the application asks for it (openvpn.importAndConnect): the server's and
// our certificates, the tls-crypt-v2 key, the endpoint, addresses, DNS servers, ciphers and the
// switches; read from the call's arguments. Every text is wiped when the request is done with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/service/protection/network_protection_types.h"

namespace kivovpn::openvpn {

struct OpenVpnImportRequest {
  OpenVpnImportRequest() = default;
  OpenVpnImportRequest(const OpenVpnImportRequest&) = default;
  OpenVpnImportRequest& operator=(const OpenVpnImportRequest&) = delete;
  // Wipes its own texts first: the certificates and the key must not linger in freed memory.
  ~OpenVpnImportRequest() { Wipe(); }

  std::string certificate_pem;
  std::string ca_certificate_pem;
  std::string tls_crypt_v2_client_key;
  std::string endpoint;
  std::string address;
  std::vector<std::string> addresses;
  std::vector<std::string> allowed_ips;
  std::string server_name;
  std::vector<std::string> dns;
  std::vector<std::string> ciphers;
  bool remote_cert_tls_server = false;
  bool ipv6_enabled = false;
  protection::NetworkProtectionSettings settings;  // kill switch, DNS, WebRTC: true by default

  // Zero-fills every text and every list element, then empties them; the lists keep their emptied
  // elements (zeroed buffers) until the record is released.
  void Wipe();
};

// The key's text when it holds a string.
std::optional<std::string> GetStringArgument(const codec::TypedValueMap& arguments,
                                             std::string_view key);
// The key's boolean when it holds one, else `fallback`.
bool GetBoolArgument(const codec::TypedValueMap& arguments, std::string_view key, bool fallback);
// killSwitch, dnsProtection and webRtcProtection, each true unless it is the boolean false.
protection::NetworkProtectionSettings GetProtectionSettings(const codec::TypedValueMap& arguments);
// Absent: true when not required, `out` unchanged. Present: a list of strings only; `out` is
// cleared and filled in order.
enum class Requirement : uint8_t { kOptional, kRequired };
bool GetStringListArgument(const codec::TypedValueMap& arguments, std::string_view key,
                           std::vector<std::string>& out, Requirement requirement);

// The connect's arguments read into `out` (default-made by the caller); false when a required key
// is missing or of the wrong kind. `out` may be partly filled on failure: the caller wipes it.
bool ParseOpenVpnImportRequest(const codec::TypedValueMap& arguments, OpenVpnImportRequest& out);

}  // namespace kivovpn::openvpn
