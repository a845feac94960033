/*
 * Turns what is known of a failed TLS handshake into one message. A verify error wins; without one
 * the reason is cut out of the OpenSSL error text. Text without such a reason is searched for
 * signs of a dropped connection, and a fixed message is the last resort.
 */
#include "app/account/tls_failure_text.h"

#include <openssl/x509.h>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kPeerClosed = "Connection terminated during handshake";

// The reason of an OpenSSL error text "error:0A00010B:SSL routines::wrong version number".
std::optional<std::string> LibraryReason(std::string_view text) {
  const size_t error = text.find("error:");
  if (error == std::string_view::npos) return std::nullopt;
  // Four colons are passed: in the example above, those after "error", the code, the library and
  // the empty function name, which leaves "wrong version number".
  std::string_view rest = text.substr(error);
  // error:<code>:<library>:<function>:<reason>
  for (int field = 0; field < 4; ++field) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::string reason = platform::UpperAscii(rest);
  for (char& c : reason) {
    if (c == ' ') c = '_';
  }
  return reason;
}

}  // namespace

std::string TlsFailureMessage(std::optional<long> verify_error, std::string_view library_text) {
  if (verify_error) {
    return std::string("CERTIFICATE_VERIFY_FAILED: ") +
           X509_verify_cert_error_string(*verify_error);
  }
  if (std::optional<std::string> reason = LibraryReason(library_text)) {
    // Spaces are underscores by now, unlike in the plain text searched further down.
    if (reason->find("UNEXPECTED_EOF") != std::string::npos) return std::string(kPeerClosed);
    return *reason;
  }
  const std::string upper = platform::UpperAscii(library_text);
  if (upper.find("SSL_ERROR_SYSCALL") != std::string::npos ||
      upper.find("CONNECTION RESET") != std::string::npos ||
      upper.find("UNEXPECTED EOF") != std::string::npos) {
    return std::string(kPeerClosed);
  }
  return "TLS_HANDSHAKE_FAILED";
}

}  // namespace kivovpn::app
