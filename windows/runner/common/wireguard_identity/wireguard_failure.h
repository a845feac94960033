// What a failed WireGuard procedure leaves behind: its failure code, which the broker turns into an
// error triple, and for a connect the stage and Windows error of the storage step that failed.
#pragma once

#include <cstdint>
#include <string>

namespace kivovpn::wireguard {

// The numbers are the ones the error triples are looked up by; any value not named here is
// answered as a tunnel failure.
enum class WireGuardFailureCode : uint32_t {
  kNone = 0,
  kRuntimeUnavailable = 1,
  kInvalidConfiguration = 2,
  kKeyUnavailable = 3,
  kStorageFailure = 4,
  kPermissionDenied = 5,
  kTunnelFailure = 6,
  kNetworkProtectionFailed = 7,
  kTunnelHandshakeTimeout = 8,
  kEndpointResolutionFailed = 9,
};

// Filled only by the runtime-folder and configuration-file steps; every stage begins with
// "wg_storage_". Empty stage: none recorded.
struct WireGuardFailureDetail {
  std::string stage;
  uint32_t win32_error = 0;

  void Clear() {
    stage.clear();
    win32_error = 0;
  }
};

}  // namespace kivovpn::wireguard
