/*
 * Turns what the runtime asks of the tunnel adapter into calls on the network helpers. An adapter
 * is found by its fixed name and from then on known by its interface index, carried in the 64-bit
 * LUID. Before a nudge is sent, that number is checked against the links present.
 */
#include "windows/runner/service/wireguard/system_wireguard_tunnel.h"

#include <limits>
#include <memory>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/tunnel_nudge.h"

namespace kivovpn::wireguard {

std::optional<uint64_t> SystemWireGuardTunnel::OpenAdapter(uint64_t deadline) {
  const std::optional<uint32_t> index =
      OpenTunnelAdapter(kTunnelAdapterName, deadline, clock_, sleeper_);
  if (!index) return std::nullopt;
  return *index;
}

std::optional<PeerStatistics> SystemWireGuardTunnel::ReadPeerHandshake(
    std::string_view server_public_key) {
  return wireguard::ReadPeerHandshake(paths_, kTunnelAdapterName, server_public_key);
}

std::optional<uint32_t> SystemWireGuardTunnel::InterfaceIndex(uint64_t luid) {
  // Checked before the cast below, which would otherwise turn 4294967299 into index 3 and pick
  // another interface.
  if (luid == 0 || luid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  uint32_t error = platform::kErrorSuccess;
  const auto interfaces = platform::NetworkInterfaces::Open(error);
  platform::NetworkLink link;
  // The lookup serves only to prove that the link still exists; its contents are not used.
  if (!interfaces || interfaces->LinkByIndex(static_cast<uint32_t>(luid), link) != 0) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(luid);
}

bool SystemWireGuardTunnel::NudgeHandshake(const std::vector<std::string>& dns_servers,
                                           uint64_t luid) {
  const std::optional<uint32_t> index = InterfaceIndex(luid);
  if (!index) return false;
  return network::SendTunnelNudge(api_host_name_, dns_servers, *index, clock_);
}

}  // namespace kivovpn::wireguard
