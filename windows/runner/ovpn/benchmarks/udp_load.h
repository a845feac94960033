// A UDP load for the benchmark: a sender that pushes full-size datagrams as fast as the kernel
// takes them from one namespace, and a sink in another that counts what arrives; and the
// kernel's own counts the benchmark reads beside it (socket drops, a firewall counter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivovpn::ovpn::benchmarks {

// 1,400 bytes of payload: 1,428-byte IP packets in the tunnel.
inline constexpr size_t kLoadPayload = 1400;
inline constexpr size_t kLoadPacket = kLoadPayload + 28;
inline constexpr uint16_t kLoadPort = 9009;

struct UdpLoad {
  uint64_t sent = 0;      // datagrams the sender's kernel took
  uint64_t received = 0;  // datagrams the sink counted
};

// Sends from `from_namespace` to `to_address`:kLoadPort for `seconds`, with a sink bound there
// in `to_namespace`. Empty with a reason when a socket or namespace failed.
std::optional<UdpLoad> RunUdpLoad(const std::string& from_namespace,
                                  const std::string& to_namespace, const std::string& to_address,
                                  int seconds, std::string& error);

// Datagrams the UDP sockets of a namespace dropped for a full receive buffer, summed over the
// sockets whose local or remote port is `port` (0: every socket but the load's sink).
uint64_t SocketDrops(const std::string& namespace_name, uint16_t port);

// A firewall counter of the UDP datagrams that reach the namespace for `port`, as a client put
// them on the wire; removed with the namespace.
bool CountArrivals(const std::string& namespace_name, uint16_t port, std::string& error);
struct Arrival {
  uint64_t packets = 0;
  uint64_t bytes = 0;  // IP packets' lengths
};
std::optional<Arrival> Arrivals(const std::string& namespace_name);

}  // namespace kivovpn::ovpn::benchmarks
