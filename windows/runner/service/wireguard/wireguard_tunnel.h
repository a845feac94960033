// The tunnel as the WireGuard operations drive it: the tunnel service's steps, the adapter it makes
// and the traffic that starts a handshake. Deadlines are absolute tick counts of the operations'
// clock, 0 for none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/wireguard_identity/wireguard_failure.h"
#include "windows/runner/service/wireguard/tunnel_adapter_reads.h"
#include "windows/runner/service/wireguard/tunnel_service.h"

namespace kivovpn::wireguard {

class WireGuardTunnel {
 public:
  virtual ~WireGuardTunnel() = default;

  // Failures set kPermissionDenied or kTunnelFailure.
  virtual bool EnsureService(const std::string& configuration_path, WireGuardFailureCode& code,
                             uint64_t deadline) = 0;
  virtual bool StopService(WireGuardFailureCode& code, uint64_t deadline) = 0;
  virtual bool DeleteService(WireGuardFailureCode& code) = 0;
  virtual TunnelServiceState QueryService() = 0;

  // The adapter's LUID once it appeared; empty when it did not in time.
  virtual std::optional<uint64_t> OpenAdapter(uint64_t deadline) = 0;
  virtual std::optional<PeerStatistics> ReadPeerHandshake(std::string_view server_public_key) = 0;
  // The interface index of an adapter's LUID; empty when there is no such interface.
  virtual std::optional<uint32_t> InterfaceIndex(uint64_t luid) = 0;
  // Sends one query to each DNS server through the tunnel, without waiting for answers; whether
  // one at least went out.
  virtual bool NudgeHandshake(const std::vector<std::string>& dns_servers, uint64_t luid) = 0;
};

}  // namespace kivovpn::wireguard
