#include "windows/runner/common/diagnostic_words/openvpn_status_words.h"

#include <array>

namespace kivovpn::openvpn {
namespace {

// The names the diagnostics know, in the vocabulary's order; the rest of it reads as "other".
constexpr std::array<std::string_view, 18> kDiagnosticNames = {
    kStatusNone,
    kConnectionFailed,
    kTransportStarted,
    kAdapterOpened,
    kAdapterFailed,
    kTransportFailed,
    kProfileCryptoFailed,
    kLocalIdentityMismatch,
    kLocalIdentityFailed,
    kCertificateValidationFailed,
    kTlsHandshakeFailed,
    kClientConfigFailed,
    kDnsConfigurationFailed,
    kNetworkConfigurationFailed,
    kDcoProfileIncompatible,
    kNetworkProtectionFailed,
    kStopTimeout,
    kCleanupFailed,
};

}  // namespace

std::string_view ClassifyOpenVpnStatus(std::string_view code) {
  for (std::string_view name : kDiagnosticNames) {
    if (name == code) return name;
  }
  return kStatusOther;
}

}  // namespace kivovpn::openvpn
