/*
 * Turns a call's loosely typed argument map into a typed request and wipes that request's texts.
 * The small finders return null both for an absent key and for a value of the wrong kind, so a
 * required key needs just one test. The parse checks the required keys first, copies them, then
 * reads the optional ones. The boolean and list readers differ on a wrong kind: the first falls
 * back, the second fails.
 */
#include "windows/runner/service/openvpn/openvpn_import_request.h"

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::openvpn {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

// Each element is zeroed and emptied where it lies; the list keeps the emptied elements until it
// is released, so no element's bytes are freed unwiped.
void WipeList(std::vector<std::string>& list) {
  for (std::string& text : list) platform::WipeAndClear(text);
}

// The pointer refers into the map's own value, so it is good only while `arguments` lives and is
// unchanged.
const std::string* FindString(const TypedValueMap& arguments, std::string_view key) {
  const TypedValue* value = codec::Find(arguments, key);
  return value != nullptr ? value->AsString() : nullptr;
}

const TypedValueList* FindList(const TypedValueMap& arguments, std::string_view key) {
  const TypedValue* value = codec::Find(arguments, key);
  return value != nullptr ? value->AsList() : nullptr;
}

// Appends the elements in order; false at the first one that is not a string (those before it
// stay, for the caller's wipe).
bool AppendStrings(const TypedValueList& list, std::vector<std::string>& out) {
  for (const TypedValue& element : list) {
    const std::string* text = element.AsString();
    if (text == nullptr) return false;
    out.push_back(*text);
  }
  return true;
}

}  // namespace

void OpenVpnImportRequest::Wipe() {
  // Both lists are written out by hand: a new text or list field that is not added here would be
  // released without being zeroed.
  for (std::string* text : {&certificate_pem, &ca_certificate_pem, &tls_crypt_v2_client_key,
                            &endpoint, &address, &server_name}) {
    platform::WipeAndClear(*text);
  }
  for (std::vector<std::string>* list : {&addresses, &allowed_ips, &dns, &ciphers}) {
    WipeList(*list);
  }
}

std::optional<std::string> GetStringArgument(const TypedValueMap& arguments,
                                             std::string_view key) {
  const std::string* text = FindString(arguments, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

bool GetBoolArgument(const TypedValueMap& arguments, std::string_view key, bool fallback) {
  const TypedValue* value = codec::Find(arguments, key);
  if (value == nullptr) return fallback;
  // A value of another kind counts as absent: with a fallback of true, the text "false" still
  // gives true.
  return value->AsBool().value_or(fallback);
}

protection::NetworkProtectionSettings GetProtectionSettings(const TypedValueMap& arguments) {
  return {
      .kill_switch = GetBoolArgument(arguments, "killSwitch", true),
      .dns_protection = GetBoolArgument(arguments, "dnsProtection", true),
      .web_rtc_protection = GetBoolArgument(arguments, "webRtcProtection", true),
  };
}

bool GetStringListArgument(const TypedValueMap& arguments, std::string_view key,
                           std::vector<std::string>& out, Requirement requirement) {
  const TypedValue* value = codec::Find(arguments, key);
  if (value == nullptr) return requirement == Requirement::kOptional;
  const TypedValueList* list = value->AsList();
  // An optional key may be left out, but once present it has to hold a list; another kind fails
  // the read and leaves `out` as it was.
  if (list == nullptr) return false;
  // Wiping comes before clear(), which would otherwise release the old texts with their bytes
  // intact.
  WipeList(out);
  out.clear();
  return AppendStrings(*list, out);
}

bool ParseOpenVpnImportRequest(const TypedValueMap& arguments, OpenVpnImportRequest& out) {
  const std::string* certificate = FindString(arguments, "certificatePem");
  const std::string* ca = FindString(arguments, "caCertificatePem");
  const std::string* tls_crypt_v2_key = FindString(arguments, "tlsCryptV2ClientKey");
  const std::string* endpoint = FindString(arguments, "endpoint");
  const std::string* server_name = FindString(arguments, "serverName");
  const std::string* address = FindString(arguments, "address");
  const TypedValueList* ciphers = FindList(arguments, "ciphers");
  const TypedValueList* dns = FindList(arguments, "dns");
  // All eight are checked before the first copy, so a refusal here leaves `out` untouched. Only
  // presence and kind are tested: empty texts and empty lists get through.
  if (certificate == nullptr || ca == nullptr || tls_crypt_v2_key == nullptr ||
      endpoint == nullptr || server_name == nullptr || address == nullptr || ciphers == nullptr ||
      dns == nullptr) {
    return false;
  }
  out.certificate_pem = *certificate;
  out.ca_certificate_pem = *ca;
  out.tls_crypt_v2_client_key = *tls_crypt_v2_key;
  out.endpoint = *endpoint;
  out.server_name = *server_name;
  out.address = *address;
  const TypedValue* remote_cert_tls = codec::Find(arguments, "remoteCertTlsServer");
  // AsBool() gives an empty optional for another kind, which does not equal true, so the field
  // keeps its default of false.
  if (remote_cert_tls != nullptr && remote_cert_tls->AsBool() == true) {
    out.remote_cert_tls_server = true;
  }
  if (!GetStringListArgument(arguments, "addresses", out.addresses, Requirement::kOptional) ||
      !GetStringListArgument(arguments, "allowedIps", out.allowed_ips, Requirement::kOptional)) {
    return false;
  }
  // Runs after the optional list is read, so an absent and an empty "addresses" end alike: with
  // address A the list becomes {A}. A list that has entries is kept as sent, without adding A.
  if (out.addresses.empty()) out.addresses.push_back(out.address);
  out.ipv6_enabled = GetBoolArgument(arguments, "ipv6Enabled", false);
  out.settings = GetProtectionSettings(arguments);
  // These two append without clearing, which is why `out` must start default-made; a reused
  // request would keep its earlier ciphers and servers in front.
  return AppendStrings(*ciphers, out.ciphers) && AppendStrings(*dns, out.dns);
}

}  // namespace kivovpn::openvpn
