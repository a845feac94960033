// Whatever the application module hands over as a certificate: the envelope check, the decoder,
// the basic constraints and the chain builder over an empty trust store must all hold.
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/client/tls_trust/api_certificate_verification.h"
#include "windows/runner/client/tls_trust/certificate_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::client;
  static const TlsTrustSettings settings{
      .api_host_name = "api.kivovpn.invalid", .store = {}, .now = {}};
  const std::span<const uint8_t> der(data, size);
  const bool envelope = IsCertificateEnvelope(der);
  const auto verdict = VerifyApiCertificate(der, settings.api_host_name, settings);
  // Nothing is trusted without a store, and a refused envelope never reaches the decoder.
  if (verdict && verdict->trusted) __builtin_trap();
  if (!envelope && (!verdict || verdict->windows_error != 87)) __builtin_trap();
  return 0;
}
