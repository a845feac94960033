// The one classifier of a failed TLS handshake: the message every TLS failure of the account
// client carries, in the forms the trace log's TLS reason reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

// "CERTIFICATE_VERIFY_FAILED: " and the verify error's text when the chain was refused (the first
// error the verify callback saw); otherwise the TLS library's reason from `library_text` (libcurl's
// error text) in upper case with underscores ("WRONG_VERSION_NUMBER", "SSLV3_ALERT_HANDSHAKE_
// FAILURE"), and "Connection terminated during handshake" when the peer went away.
std::string TlsFailureMessage(std::optional<long> verify_error, std::string_view library_text);

}  // namespace kivovpn::app
