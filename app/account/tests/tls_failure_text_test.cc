/*
 * Checks that the message made from a TLS failure is one the diagnostic log can turn into a reason
 * code. Each case runs through both steps: TlsFailureMessage makes the text, and
 * DiagnosticLog::TlsFailureReason reads that same text. Wording changed in only one of the two
 * functions therefore shows up here.
 */
#include "app/account/tls_failure_text.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {
namespace {

TEST(TlsFailureText, EachFailureReadsAsItsTraceReason) {
  struct Case {
    // When a verify error is present it decides the message, and the library text may be empty.
    // Without one, the message is chosen from the library text.
    std::optional<long> verify_error;
    std::string_view library_text;
    std::string_view message;
    // None for the general message TLS_HANDSHAKE_FAILED, which stands for text that matched
    // nothing more exact.
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "SSL certificate problem: ...",
       "CERTIFICATE_VERIFY_FAILED: unable to get local issuer certificate",
       "certificate_issuer_missing"},
      {X509_V_ERR_CERT_HAS_EXPIRED, "", "CERTIFICATE_VERIFY_FAILED: certificate has expired",
       "certificate_expired"},
      {X509_V_ERR_HOSTNAME_MISMATCH, "", "CERTIFICATE_VERIFY_FAILED: hostname mismatch",
       "certificate_hostname_mismatch"},
      {std::nullopt, "error:0A00010B:SSL routines::wrong version number", "WRONG_VERSION_NUMBER",
       "protocol_rejected"},
      {std::nullopt, "error:0A000410:SSL routines::sslv3 alert handshake failure",
       "SSLV3_ALERT_HANDSHAKE_FAILURE", "handshake_rejected"},
      {std::nullopt, "error:0A000126:SSL routines::unexpected eof while reading",
       "Connection terminated during handshake", "peer_closed"},
      {std::nullopt, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to api.kivo.test:443 ",
       "Connection terminated during handshake", "peer_closed"},
      {std::nullopt, "Recv failure: Connection reset by peer",
       "Connection terminated during handshake", "peer_closed"},
      {std::nullopt, "something else", "TLS_HANDSHAKE_FAILED", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string message = TlsFailureMessage(c.verify_error, c.library_text);
    EXPECT_EQ(message, c.message) << c.library_text;
    // Uses the message just produced, not the expected one, so the two functions are tested as a
    // chain.
    EXPECT_EQ(DiagnosticLog::TlsFailureReason(message, ""), c.reason) << message;
  }
}

}  // namespace
}  // namespace kivovpn::app
