/*
 * Sorts an engine failure into a status code by case-sensitive text search, where the first
 * matching row decides. Fragments of the message are tried before fragments of the event name, and
 * whole event names come last. What matches nothing becomes kConnectionFailed, so the caller gets
 * a code for every input.
 */
#include <initializer_list>

#include "windows/runner/service/openvpn/openvpn_status.h"

namespace kivovpn::openvpn {
namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool EqualsAny(std::string_view text, std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    if (text == value) return true;
  }
  return false;
}

}  // namespace

// The message is looked at first: the engine's texts name the adapter, key and identity faults
// more precisely than the event that carries them.
std::string_view MapEngineError(std::string_view name, std::string_view message) {
  if (ContainsAny(message, {"dco_compatibility"})) return kDcoProfileIncompatible;
  if (ContainsAny(message, {"cannot acquire TAP handle", "DeviceIoControl(", "no device handle"})) {
    return kAdapterFailed;
  }
  if (ContainsAny(message, {"tls-crypt", "static key"})) return kProfileCryptoFailed;
  if (ContainsAny(message, {"private key", "PEM"})) return kLocalIdentityMismatch;
  // CERT and VERIFY go before AUTH and TLS, so a name holding both CERT and TLS counts as a
  // certificate fault. A TUN event whose message matched only PEM has already returned
  // kLocalIdentityMismatch.
  if (ContainsAny(name, {"CERT", "VERIFY"})) return kCertificateValidationFailed;
  if (ContainsAny(name, {"AUTH", "TLS"})) return kTlsHandshakeFailed;
  if (ContainsAny(name, {"TUN", "DCO"})) return kAdapterFailed;
  if (EqualsAny(name, {"ERR_INVALID_CONFIG", "ERR_INVALID_OPTION_VAL", "UNUSED_OPTIONS_ERROR"})) {
    return kClientConfigFailed;
  }
  if (name == "ERR_INVALID_OPTION_CRYPTO") return kProfileCryptoFailed;
  if (EqualsAny(name, {"TRANSPORT_ERROR", "UDP_CONNECT_ERROR"})) return kTransportFailed;
  return kConnectionFailed;
}

}  // namespace kivovpn::openvpn
