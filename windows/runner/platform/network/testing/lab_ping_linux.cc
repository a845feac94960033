/*
 * Sends numbered ICMP or ICMPv6 echo requests over a raw socket connected to the peer and returns
 * once a matching reply arrives. The address text picks the family, which decides the socket, the
 * request header and which of the two reply checks runs. The outer loop sends one request per
 * round under the next sequence number; the inner loop reads packets until a reply matches, the
 * round's second is over or the deadline passes.
 */
#include "windows/runner/platform/network/testing/lab_ping.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

constexpr std::chrono::milliseconds kResendInterval{1000};
constexpr size_t kPayloadSize = 16;

// Adds the data as big-endian 16-bit words, folds the carries back into the low 16 bits and
// inverts the result. The bytes 08 00 12 34 00 01 sum to 0x1A35 and give 0xE5CA. The result is in
// host byte order.
uint16_t InternetChecksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (size % 2 != 0) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A raw ICMP socket sees every ICMP packet of the namespace: only our reply counts (from the
// address, type echo reply, our identifier and sequence).
bool IsOurReply(const uint8_t* packet, size_t size, uint16_t identifier, uint16_t sequence) {
  if (size < sizeof(iphdr)) return false;
  // The low four bits of the first byte hold the IPv4 header length in 32-bit words: 0x45 gives 5
  // * 4 = 20 bytes, and options make it longer.
  const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (header < sizeof(iphdr) || size < header + sizeof(icmphdr)) return false;
  icmphdr reply;
  std::memcpy(&reply, packet + header, sizeof reply);
  return reply.type == ICMP_ECHOREPLY && ntohs(reply.un.echo.id) == identifier &&
         ntohs(reply.un.echo.sequence) == sequence;
}

// A raw ICMPv6 socket gets the message without the IPv6 header.
bool IsOurReply6(const uint8_t* packet, size_t size, uint16_t identifier, uint16_t sequence) {
  if (size < sizeof(icmp6_hdr)) return false;
  icmp6_hdr reply;
  std::memcpy(&reply, packet, sizeof reply);
  return reply.icmp6_type == ICMP6_ECHO_REPLY && ntohs(reply.icmp6_id) == identifier &&
         ntohs(reply.icmp6_seq) == sequence;
}

}  // namespace

uint32_t LabPing(const std::string& address, std::chrono::milliseconds timeout) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  sockaddr_in6 peer6{};
  peer6.sin6_family = AF_INET6;
  // True means only "not IPv4" here; the next check rejects text that is not IPv6 either.
  const bool v6 = ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1;
  if (v6 && ::inet_pton(AF_INET6, address.c_str(), &peer6.sin6_addr) != 1) {
    return kErrorInvalidParameter;
  }
  UniqueHandle s(v6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                    : ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!s) return SetLastErrorFromErrno();
  // Only the peer's packets reach the socket.
  const int connected =
      v6 ? ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&peer6), sizeof peer6)
         : ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  if (connected != 0) return SetLastErrorFromErrno();
  // Cut to the 16 bits the header field has: process id 70000 becomes 4464. The replies are
  // compared with the cut value.
  const uint16_t identifier = static_cast<uint16_t>(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (uint16_t sequence = 1;; ++sequence) {
    std::array<uint8_t, sizeof(icmphdr) + kPayloadSize> request{};
    if (v6) {
      // The kernel fills in an ICMPv6 checksum, which covers the addresses it chooses.
      icmp6_hdr header{};
      header.icmp6_type = ICMP6_ECHO_REQUEST;
      header.icmp6_id = htons(identifier);
      header.icmp6_seq = htons(sequence);
      std::memcpy(request.data(), &header, sizeof header);
    } else {
      icmphdr header{};
      header.type = ICMP_ECHO;
      header.un.echo.id = htons(identifier);
      header.un.echo.sequence = htons(sequence);
      std::memcpy(request.data(), &header, sizeof header);
      // The checksum field is still zero at this point, as the sum requires, so this must come
      // after the header is copied and before the field is written.
      const uint16_t checksum = htons(InternetChecksum(request.data(), request.size()));
      std::memcpy(request.data() + offsetof(icmphdr, checksum), &checksum, sizeof checksum);
    }
    // A send can fail for a moment while a route is still coming up; the next round retries.
    ::send(s.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    const auto resend = std::chrono::steady_clock::now() + kResendInterval;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return kErrorTimeout;
      if (now >= resend) break;
      // The cast drops fractions of a millisecond, so the poll below adds one: with 0.4 ms left it
      // waits 1 ms instead of spinning with a zero time-out.
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, resend) - now);
      pollfd entry{s.Get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()) + 1);
      if (ready < 0 && errno != EINTR) return SetLastErrorFromErrno();
      if (ready <= 0) continue;
      std::array<uint8_t, 1500> packet{};
      const ssize_t got = ::recv(s.Get(), packet.data(), packet.size(), 0);
      if (got < 0 && errno != EINTR && errno != EAGAIN) return SetLastErrorFromErrno();
      const auto size = static_cast<size_t>(got);
      // Testing got first keeps a failed receive, whose size is meaningless, away from the checks.
      // A packet that does not match is dropped and the wait goes on.
      if (got > 0 && (v6 ? IsOurReply6(packet.data(), size, identifier, sequence)
                         : IsOurReply(packet.data(), size, identifier, sequence))) {
        return kErrorSuccess;
      }
    }
  }
}

}  // namespace kivovpn::platform
