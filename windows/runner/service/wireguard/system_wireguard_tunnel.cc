#include "windows/runner/service/wireguard/system_wireguard_tunnel.h"

#include <limits>
#include <memory>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/dns_client_socket.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/wireguard/dns_query.h"

namespace kivovpn::wireguard {
namespace {

// The nudge's query: a fixed id, since its answer is never read.
constexpr uint16_t kNudgeQueryId = 18005;
constexpr uint64_t kNudgeSendMs = 100;
// No mark: the nudge must take the tunnel like the user's own traffic.
constexpr uint32_t kNoMark = 0;

}  // namespace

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
  if (luid == 0 || luid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  uint32_t error = platform::kErrorSuccess;
  const auto interfaces = platform::NetworkInterfaces::Open(error);
  platform::NetworkLink link;
  if (!interfaces || interfaces->LinkByIndex(static_cast<uint32_t>(luid), link) != 0) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(luid);
}

bool SystemWireGuardTunnel::NudgeHandshake(const std::vector<std::string>& dns_servers,
                                           uint64_t luid) {
  const std::optional<uint32_t> index = InterfaceIndex(luid);
  if (!index) return false;
  const std::vector<uint8_t> query = BuildDnsQuery(kNudgeQueryId, kDnsTypeA, api_host_name_);
  if (query.empty()) return false;
  bool sent = false;
  for (const std::string& text : dns_servers) {
    const std::optional<platform::IpAddress> address = platform::ParseIpAddress(text);
    if (!address) continue;
    uint32_t error = platform::kErrorSuccess;
    const auto socket = platform::DnsClientSocket::Open(
        address->family, platform::DnsSocketKind::kDatagram, *index, kNoMark, error);
    if (!socket) continue;
    const uint64_t deadline = clock_.NowMs() + kNudgeSendMs;
    if (socket->Connect({*address}, clock_, deadline) == platform::kErrorSuccess &&
        socket->Send(query, clock_, deadline) == platform::kErrorSuccess) {
      sent = true;
    }
  }
  return sent;
}

}  // namespace kivovpn::wireguard
