/*
 * Builds one DNS query and sends that same packet to each server address that parses, over a
 * socket opened with the given adapter index. A server whose socket cannot be opened, connected or
 * written to is passed over, so one bad entry does not stop the rest. True means that at least one
 * send succeeded, not that a server received the query.
 */
#include "windows/runner/service/network/tunnel_nudge.h"

#include <optional>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/dns_client_socket.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/wireguard/dns_query.h"

namespace kivovpn::network {
namespace {

// The nudge's query: a fixed id, since its answer is never read.
constexpr uint16_t kNudgeQueryId = 18005;
constexpr uint64_t kNudgeSendMs = 100;
// No mark: the nudge must take the tunnel like the user's own traffic.
constexpr uint32_t kNoMark = 0;

}  // namespace

bool SendTunnelNudge(std::string_view host_name, const std::vector<std::string>& dns_servers,
                     uint32_t interface_index, const platform::Clock& clock) {
  if (interface_index == 0) return false;
  const std::vector<uint8_t> query =
      wireguard::BuildDnsQuery(kNudgeQueryId, wireguard::kDnsTypeA, host_name);
  if (query.empty()) return false;
  bool sent = false;
  for (const std::string& text : dns_servers) {
    const std::optional<platform::IpAddress> address = platform::ParseIpAddress(text);
    if (!address) continue;
    uint32_t error = platform::kErrorSuccess;
    const auto socket = platform::DnsClientSocket::Open(
        address->family, platform::DnsSocketKind::kDatagram, interface_index, kNoMark, error);
    if (!socket) continue;
    // One deadline covers connect and send together and is taken anew for each server: begun at
    // 5000 ms, both have until 5100.
    const uint64_t deadline = clock.NowMs() + kNudgeSendMs;
    if (socket->Connect({*address}, clock, deadline) == platform::kErrorSuccess &&
        socket->Send(query, clock, deadline) == platform::kErrorSuccess) {
      sent = true;
    }
  }
  return sent;
}

}  // namespace kivovpn::network
