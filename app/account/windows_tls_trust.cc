/*
 * Asks the Windows side over a channel whether it trusts a certificate, and hands back the trust
 * anchor it found. The request is checked first, the reply goes through CheckWindowsTrustReply,
 * and the verdict is traced before the anchor is returned.
 */
#include "app/account/windows_tls_trust.h"

#include <utility>

#include "app/account/api_transfer.h"
#include "app/account/windows_trust_reply.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

WindowsTlsTrust::WindowsTlsTrust(ChannelClient& channels, std::string api_host)
    : channels_(channels), api_host_(std::move(api_host)) {}

QCoro::Task<std::optional<std::vector<uint8_t>>> WindowsTlsTrust::VerifyApiCertificate(
    std::vector<uint8_t> der, std::string host) {
  // Both values are moved into the arguments below, so they have to be checked here.
  if (host != api_host_ || der.empty() || der.size() > kMaxCapturedCertificateBytes) {
    throw FormatError("Invalid Windows TLS verification request.");
  }
  codec::TypedValueMap arguments;
  arguments.emplace("certificate_der", codec::TypedValue(std::move(der)));
  arguments.emplace("hostname", codec::TypedValue(std::move(host)));
  const codec::TypedValue reply = co_await channels_.Invoke(
      kWindowsTlsTrustChannel, "verifyApiCertificate", codec::TypedValue(std::move(arguments)));

  WindowsTrustVerdict verdict = CheckWindowsTrustReply(reply);
  TraceFields fields{.code = verdict.role_code,
                     .stage = "windows_certificate_verification",
                     .trust_status = verdict.trust_status};
  // Zero means no error, so it is left out of the trace.
  if (verdict.windows_error.value_or(0) != 0) fields.windows_error = verdict.windows_error;
  DiagnosticLog::Record("tls_trust", verdict.trusted ? "trusted" : "rejected", fields);
  // A rejected verdict carries no anchor, so this is none exactly when trust was refused.
  std::optional<std::vector<uint8_t>> anchor = std::move(verdict.anchor_der);
  co_return anchor;
}

}  // namespace kivovpn::app
