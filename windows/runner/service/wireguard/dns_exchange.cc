/*
 * Sends one DNS query to one server and hands back the raw reply bytes. DnsExchange opens a new
 * socket for each call, connects it and passes it to ExchangeUdp or ExchangeTcp. Connect, send and
 * receive get the same absolute deadline, so they share one time budget. The reply is not matched
 * against the query here.
 */
#include "windows/runner/service/wireguard/dns_exchange.h"

#include <array>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/dns_client_socket.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/service/wireguard/dns_response.h"

namespace kivovpn::wireguard {
namespace {

using platform::kErrorSuccess;

bool ExchangeUdp(platform::DnsClientSocket& socket, std::span<const uint8_t> query,
                 const platform::Clock& clock, uint64_t deadline, std::vector<uint8_t>& response) {
  if (socket.Send(query, clock, deadline) != kErrorSuccess) return false;
  // The buffer takes the largest accepted reply first and is cut to the received size afterwards.
  response.resize(kMaxDnsResponseSize);
  size_t received = 0;
  if (socket.ReceiveDatagram(response, received, clock, deadline) != kErrorSuccess) return false;
  response.resize(received);
  return received != 0;
}

bool ExchangeTcp(platform::DnsClientSocket& socket, std::span<const uint8_t> query,
                 const platform::Clock& clock, uint64_t deadline, std::vector<uint8_t>& response) {
  // TCP carries the message length in a 16-bit prefix, so a longer query could not be framed.
  if (query.size() > UINT16_MAX) return false;
  std::vector<uint8_t> framed;
  framed.reserve(2 + query.size());
  // High byte first: a query of 300 bytes gets the prefix 0x01 0x2C.
  framed.push_back(static_cast<uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (socket.Send(framed, clock, deadline) != kErrorSuccess) return false;
  std::array<uint8_t, 2> prefix{};
  if (socket.ReceiveExact(prefix, clock, deadline) != kErrorSuccess) return false;
  const size_t length = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
  // Checked before the resize, so the length the server names cannot make the buffer grow past the
  // limit.
  if (length < kMinDnsResponseSize || length > kMaxDnsResponseSize) return false;
  response.resize(length);
  return socket.ReceiveExact(response, clock, deadline) == kErrorSuccess;
}

}  // namespace

bool DnsExchange(const DnsServer& server, std::span<const uint8_t> query, DnsTransport transport,
                 const platform::Clock& clock, uint64_t deadline, std::vector<uint8_t>& response) {
  response.clear();
  // Without an interface index the socket could not be pinned, so the call ends before one is
  // opened.
  if (server.interface_index == 0) return false;
  const auto kind = transport == DnsTransport::kUdp ? platform::DnsSocketKind::kDatagram
                                                    : platform::DnsSocketKind::kStream;
  uint32_t error = kErrorSuccess;
  // The permit mark lets the queries past the kill switch, as the service's own traffic.
  auto socket =
      platform::DnsClientSocket::Open(server.address.address.family, kind, server.interface_index,
                                      platform::kFilterPermitMark, error);
  if (!socket || socket->Connect(server.address, clock, deadline) != kErrorSuccess) return false;
  const bool exchanged = transport == DnsTransport::kUdp
                             ? ExchangeUdp(*socket, query, clock, deadline, response)
                             : ExchangeTcp(*socket, query, clock, deadline, response);
  // A failed receive can leave the buffer at full size or partly filled; the caller gets it empty
  // instead.
  if (!exchanged) response.clear();
  return exchanged;
}

}  // namespace kivovpn::wireguard
