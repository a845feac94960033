// Whether the machine trusts the certificate that the account service presented: the chain is
// built with OpenSSL from the presented certificate and the machine's trust store only (missing
// issuers are never fetched), checked for server authentication of the built-in API host, and
// its self-signed root handed back as the anchor the application may add to its own trust list.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::client {

// Chain error bits, as the application reads them in `trust_status`.
inline constexpr uint32_t kTrustIsNotTimeValid = 0x00000001;
inline constexpr uint32_t kTrustIsNotSignatureValid = 0x00000008;
inline constexpr uint32_t kTrustIsNotValidForUsage = 0x00000010;
inline constexpr uint32_t kTrustIsUntrustedRoot = 0x00000020;
inline constexpr uint32_t kTrustInvalidExtension = 0x00000100;
inline constexpr uint32_t kTrustInvalidPolicyConstraints = 0x00000200;
inline constexpr uint32_t kTrustInvalidBasicConstraints = 0x00000400;
inline constexpr uint32_t kTrustInvalidNameConstraints = 0x00000800;
inline constexpr uint32_t kTrustIsPartialChain = 0x00010000;
inline constexpr uint32_t kTrustHasNotSupportedCriticalExt = 0x08000000;

// The longest chain whose root may be handed out.
inline constexpr size_t kMaxAnchoredChainLength = 16;

// Where the machine's trusted certificates are: a PEM bundle and a folder of certificates under
// their subject-hash names; either may be empty.
struct TrustStoreLocations {
  std::filesystem::path bundle;
  std::filesystem::path hashed_folder;
};

// The system's store, <root>/etc/ssl/certs.
TrustStoreLocations SystemTrustStore(const platform::SystemPaths& paths);

struct TlsTrustSettings {
  // The only host ever verified, the same as the application module's.
  std::string api_host_name;
  TrustStoreLocations store;
  // The time validity is judged at; empty for the machine's clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct ApiCertificateVerdict {
  bool trusted = false;
  // The presented certificate's basic constraints mark it as a certification authority.
  bool presented_ca = false;
  std::vector<uint8_t> anchor_der;  // only when trusted
  uint32_t trust_status = 0;        // 0 when the chain was clean or not built
  uint32_t windows_error = 0;       // the failing step's code, 0 when none
};

// Empty when the verification itself failed (no verdict could be reached). May throw
// std::bad_alloc.
std::optional<ApiCertificateVerdict> VerifyApiCertificate(std::span<const uint8_t> der,
                                                          std::string_view host_name,
                                                          const TlsTrustSettings& settings);

}  // namespace kivovpn::client
