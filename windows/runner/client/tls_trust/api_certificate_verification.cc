#include "windows/runner/client/tls_trust/api_certificate_verification.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "windows/runner/client/tls_trust/certificate_envelope.h"
#include "windows/runner/ovpn/openssl_owners.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client {
namespace {

using ovpn::OpenSslDeleter;
using UniqueX509 = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using UniqueStore = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using UniqueStoreContext = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;
using UniqueBasicConstraints =
    std::unique_ptr<BASIC_CONSTRAINTS, OpenSslDeleter<BASIC_CONSTRAINTS_free>>;

struct ChainErrorBit {
  int openssl_error;
  uint32_t status;
};

// Every error OpenSSL reports while it builds and checks the chain, as the chain's error bit.
constexpr ChainErrorBit kChainErrorBits[] = {
    {X509_V_ERR_CERT_NOT_YET_VALID, kTrustIsNotTimeValid},
    {X509_V_ERR_CERT_HAS_EXPIRED, kTrustIsNotTimeValid},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, kTrustIsNotTimeValid},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, kTrustIsNotTimeValid},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, kTrustIsNotSignatureValid},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, kTrustIsNotSignatureValid},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, kTrustIsNotSignatureValid},
    {X509_V_ERR_CA_KEY_TOO_SMALL, kTrustIsNotSignatureValid},
    {X509_V_ERR_CA_MD_TOO_WEAK, kTrustIsNotSignatureValid},
    {X509_V_ERR_EE_KEY_TOO_SMALL, kTrustIsNotSignatureValid},
    {X509_V_ERR_INVALID_PURPOSE, kTrustIsNotValidForUsage},
    {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, kTrustIsNotValidForUsage},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kTrustIsUntrustedRoot},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kTrustIsUntrustedRoot},
    {X509_V_ERR_CERT_UNTRUSTED, kTrustIsUntrustedRoot},
    {X509_V_ERR_CERT_REJECTED, kTrustIsUntrustedRoot},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kTrustIsPartialChain},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kTrustIsPartialChain},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, kTrustIsPartialChain},
    {X509_V_ERR_CERT_CHAIN_TOO_LONG, kTrustIsPartialChain},
    {X509_V_ERR_INVALID_CA, kTrustInvalidBasicConstraints},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, kTrustInvalidBasicConstraints},
    {X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, kTrustInvalidBasicConstraints},
    {X509_V_ERR_INVALID_EXTENSION, kTrustInvalidExtension},
    {X509_V_ERR_INVALID_POLICY_EXTENSION, kTrustInvalidPolicyConstraints},
    {X509_V_ERR_NO_EXPLICIT_POLICY, kTrustInvalidPolicyConstraints},
    {X509_V_ERR_PERMITTED_VIOLATION, kTrustInvalidNameConstraints},
    {X509_V_ERR_EXCLUDED_VIOLATION, kTrustInvalidNameConstraints},
    {X509_V_ERR_SUBTREE_MINMAX, kTrustInvalidNameConstraints},
    {X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, kTrustInvalidNameConstraints},
    {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, kTrustInvalidNameConstraints},
    {X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, kTrustInvalidNameConstraints},
    {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, kTrustHasNotSupportedCriticalExt},
};

struct PolicyError {
  uint32_t status;
  uint32_t error;
};

// The policy's verdict on a chain with errors: the first bit in this order names it.
constexpr PolicyError kPolicyErrors[] = {
    {kTrustIsNotSignatureValid, platform::kTrustECertSignature},
    {kTrustIsUntrustedRoot, platform::kCertEUntrustedRoot},
    {kTrustIsPartialChain, platform::kCertEChaining},
    {kTrustIsNotTimeValid, platform::kCertEExpired},
    {kTrustInvalidBasicConstraints, platform::kTrustEBasicConstraints},
    {kTrustIsNotValidForUsage, platform::kCertEWrongUsage},
    {kTrustInvalidNameConstraints, platform::kCertEInvalidName},
    {kTrustInvalidPolicyConstraints, platform::kCertEInvalidPolicy},
    {kTrustInvalidExtension, platform::kCertEInvalidPolicy},
    {kTrustHasNotSupportedCriticalExt, platform::kCertECritical},
};

bool IsSelfSigned(X509* certificate) {
  return X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(certificate)) ==
             0 &&
         X509_verify(certificate, X509_get0_pubkey(certificate)) == 1;
}

enum class CaMark { kAbsent, kCa, kNotCa };

// kNotCa also when the extension is there but does not decode (or is there twice).
CaMark BasicConstraintsMark(X509* certificate) {
  int critical = -1;
  const UniqueBasicConstraints constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(certificate, NID_basic_constraints, &critical, nullptr)));
  if (!constraints) return critical == -1 ? CaMark::kAbsent : CaMark::kNotCa;
  return constraints->ca ? CaMark::kCa : CaMark::kNotCa;
}

struct ChainErrors {
  uint32_t status = 0;
};

int RecordChainError(int ok, X509_STORE_CTX* context) {
  if (ok == 1) return 1;
  auto* errors = static_cast<ChainErrors*>(X509_STORE_CTX_get_app_data(context));
  const int error = X509_STORE_CTX_get_error(context);
  // A trust anchor is trusted as it is: whether a root may be handed out is the anchor rule's
  // question, not the chain's.
  const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  const int depth = X509_STORE_CTX_get_error_depth(context);
  if ((error == X509_V_ERR_INVALID_CA || error == X509_V_ERR_INVALID_PURPOSE) && chain != nullptr &&
      depth == sk_X509_num(chain) - 1 &&
      IsSelfSigned(X509_STORE_CTX_get_current_cert(context))) {
    return 1;
  }
  const auto* found =
      std::find_if(std::begin(kChainErrorBits), std::end(kChainErrorBits),
                   [&](const ChainErrorBit& bit) { return bit.openssl_error == error; });
  // An error without a bit of its own still leaves the chain untrusted.
  errors->status |= found != std::end(kChainErrorBits) ? found->status : kTrustIsUntrustedRoot;
  // Go on, so the chain is built as far as it goes and every error is counted.
  return 1;
}

// The usage asked for is server authentication, and all of the chain must allow it: a certificate
// that names its extended usages must name that one (or any).
uint32_t UsageStatus(STACK_OF(X509) * chain) {
  const int length = chain == nullptr ? 0 : sk_X509_num(chain);
  for (int i = 0; i < length; ++i) {
    if ((X509_get_extended_key_usage(sk_X509_value(chain, i)) & (XKU_SSL_SERVER | XKU_ANYEKU)) ==
        0) {
      return kTrustIsNotValidForUsage;
    }
  }
  return 0;
}

UniqueStore OpenTrustStore(const TrustStoreLocations& locations) {
  UniqueStore store(X509_STORE_new());
  if (!store) return store;
  // A missing bundle or folder is an empty one: nothing in it is trusted.
  if (!locations.bundle.empty()) {
    X509_STORE_load_file(store.get(), locations.bundle.c_str());
  }
  if (!locations.hashed_folder.empty()) {
    X509_STORE_load_path(store.get(), locations.hashed_folder.c_str());
  }
  return store;
}

std::vector<uint8_t> EncodedCertificate(X509* certificate) {
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0 || static_cast<size_t>(size) > kMaxCertificateBytes) return {};
  std::vector<uint8_t> der(static_cast<size_t>(size));
  uint8_t* out = der.data();
  if (i2d_X509(certificate, &out) != size) return {};
  return der;
}

// The root of a clean chain, when it may be handed out: 2 to 16 certificates, a root other than
// the presented certificate, self-signed, and not marked as something other than a CA.
std::optional<std::vector<uint8_t>> Anchor(STACK_OF(X509) * chain,
                                           std::span<const uint8_t> presented) {
  const int length = chain == nullptr ? 0 : sk_X509_num(chain);
  if (length < 2 || static_cast<size_t>(length) > kMaxAnchoredChainLength) return std::nullopt;
  X509* root = sk_X509_value(chain, length - 1);
  std::vector<uint8_t> der = EncodedCertificate(root);
  if (der.empty() || std::equal(der.begin(), der.end(), presented.begin(), presented.end()) ||
      !IsSelfSigned(root) || BasicConstraintsMark(root) == CaMark::kNotCa) {
    return std::nullopt;
  }
  return der;
}

}  // namespace

TrustStoreLocations SystemTrustStore(const platform::SystemPaths& paths) {
  return {.bundle = {}, .hashed_folder = paths.Root() / "etc/ssl/certs"};
}

std::optional<ApiCertificateVerdict> VerifyApiCertificate(std::span<const uint8_t> der,
                                                          std::string_view host_name,
                                                          const TlsTrustSettings& settings) {
  ApiCertificateVerdict verdict;
  if (host_name != settings.api_host_name || !IsCertificateEnvelope(der)) {
    verdict.windows_error = platform::kErrorInvalidParameter;
    return verdict;
  }
  const uint8_t* cursor = der.data();
  const UniqueX509 certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate || cursor != der.data() + der.size()) {
    verdict.windows_error = platform::kCryptEAsn1BadTag;
    return verdict;
  }
  verdict.presented_ca = BasicConstraintsMark(certificate.get()) == CaMark::kCa;

  const UniqueStore store = OpenTrustStore(settings.store);
  const UniqueStoreContext context(X509_STORE_CTX_new());
  if (!store || !context ||
      X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr) != 1) {
    return std::nullopt;
  }
  // A server certificate is built for server authentication, as a TLS client would; a presented
  // authority is judged by the base policy, its own key usage being certificate signing.
  if (!verdict.presented_ca &&
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return std::nullopt;
  }
  ChainErrors errors;
  X509_STORE_CTX_set_app_data(context.get(), &errors);
  X509_STORE_CTX_set_verify_cb(context.get(), RecordChainError);
  const auto now = settings.now ? settings.now() : std::chrono::system_clock::now();
  X509_STORE_CTX_set_time(context.get(), 0, std::chrono::system_clock::to_time_t(now));
  // Every error reached the callback; a failure that did not is the verification's own.
  if (X509_verify_cert(context.get()) <= 0 && errors.status == 0) return std::nullopt;
  verdict.trust_status = errors.status | UsageStatus(X509_STORE_CTX_get0_chain(context.get()));

  // The policy: the chain's errors first; then, for a server certificate, its name.
  for (const PolicyError& policy : kPolicyErrors) {
    if ((verdict.trust_status & policy.status) != 0) {
      verdict.windows_error = policy.error;
      return verdict;
    }
  }
  // Only a DNS name of the subject's alternative names counts: never the subject's common name.
  if (!verdict.presented_ca &&
      X509_check_host(certificate.get(), settings.api_host_name.data(),
                      settings.api_host_name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                      nullptr) != 1) {
    verdict.windows_error = platform::kCertECnNoMatch;
    return verdict;
  }
  if (verdict.trust_status != 0) return verdict;

  std::optional<std::vector<uint8_t>> anchor =
      Anchor(X509_STORE_CTX_get0_chain(context.get()), der);
  if (!anchor) {
    verdict.windows_error = platform::kErrorInvalidData;
    return verdict;
  }
  verdict.trusted = true;
  verdict.anchor_der = std::move(*anchor);
  return verdict;
}

}  // namespace kivovpn::client
