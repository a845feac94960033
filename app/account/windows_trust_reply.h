// The desktop client's verdict on a certificate the built-in roots could not complete: the reply
// of "verifyApiCertificate" checked key by key before any of it is believed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

struct WindowsTrustVerdict {
  bool trusted = false;
  // Present exactly when trusted: 1 to 65,536 bytes.
  std::optional<std::vector<uint8_t>> anchor_der;
  // Both or neither; 0..4294967295; both 0 (or absent) when trusted.
  std::optional<int64_t> trust_status;
  std::optional<int64_t> windows_error;
  // The trace code of the certificate's role: "ca_chain", "server_certificate", or none.
  std::optional<std::string> role_code;
};

// Throws FormatError with the reason: "Invalid Windows TLS verification response.", "Invalid
// Windows TLS verification status.", "Incomplete Windows TLS verification status.", "Invalid
// Windows TLS certificate role.", "Contradictory Windows TLS verification status.", "Unexpected
// Windows TLS trust anchor.", "Invalid Windows TLS trust anchor.".
WindowsTrustVerdict CheckWindowsTrustReply(const codec::TypedValue& reply);

}  // namespace kivovpn::app
