// What the transport reports: the per-packet events a host may count (peer ready, send attempt,
// send completed, send failed, packet received) and the running totals of a session.
#pragma once

#include <cstdint>
#include <string>

namespace kivovpn::ovpn {

enum class TransportEvent : uint32_t {
  kPeerReady = 0,
  kSendAttempt = 1,
  kSendCompleted = 2,
  kSendFailed = 3,
  kPacketReceived = 4,
};

struct TransportStats {
  uint64_t bytes_in = 0;     // UDP payload bytes received
  uint64_t bytes_out = 0;    // UDP payload bytes sent
  uint64_t packets_in = 0;   // datagrams received
  uint64_t packets_out = 0;  // datagrams sent
  uint64_t tun_packets_in = 0;   // packets written to the tunnel device
  uint64_t tun_packets_out = 0;  // packets read from the tunnel device and sent
  uint64_t dropped = 0;          // data packets that failed to open or were refused
};

struct ConnectionInfo {
  bool defined = false;  // a session has received its configuration
  std::string server_ip;
  std::string server_port;
  std::string server_proto;  // "UDPv4"
  std::string vpn_ip4;
  std::string gw4;
  std::string cipher;
  std::string peer_common_name;
  std::string tun_name;
  uint32_t tun_index = 0;
};

}  // namespace kivovpn::ovpn
