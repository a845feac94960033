/*
 * Decodes each incoming query, records it and lets the test's script choose the reply. Both
 * transports go through Answer; the TCP handler adds only the two-byte length framing. The
 * handlers may run while a test calls Queries, so the list of queries is guarded by the mutex. The
 * server member is declared last and so destroyed first, before the script and the list its
 * handlers use.
 */
#include "windows/runner/service/wireguard/testing/scripted_dns_server.h"

#include <array>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/wireguard/dns_query.h"
#include "windows/runner/service/wireguard/dns_response.h"

namespace kivovpn::wireguard {

std::unique_ptr<ScriptedDnsServer> ScriptedDnsServer::Start(const std::string& namespace_name,
                                                            const std::string& address,
                                                            DnsScript script, uint32_t& error) {
  std::unique_ptr<ScriptedDnsServer> server(new ScriptedDnsServer());
  // Set before the server starts, because a query may arrive as soon as it listens.
  server->script_ = std::move(script);
  // The object lives on the heap, so this pointer stays valid when the unique_ptr is moved out to
  // the caller.
  ScriptedDnsServer* self = server.get();
  server->server_ = platform::LabRequestServer::Start(
      namespace_name, address, 53,
      [self](std::span<const uint8_t> datagram) -> std::optional<std::vector<uint8_t>> {
        auto reply = self->Answer(datagram, DnsTransport::kUdp);
        if (!reply) return std::nullopt;
        return reply->message;
      },
      [self](platform::LabStream& stream) {
        std::array<uint8_t, 2> prefix{};
        if (!stream.ReadExact(prefix)) return;
        // The prefix is big-endian: bytes 0x01, 0x2C announce a query of 300 bytes.
        std::vector<uint8_t> query(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
        if (!stream.ReadExact(query)) return;
        const auto reply = self->Answer(query, DnsTransport::kTcp);
        if (!reply || !reply->message) return;
        // A scripted length changes only the prefix; the whole message is still sent, so a test
        // can announce more or fewer bytes than follow.
        const auto length =
            reply->tcp_length.value_or(static_cast<uint16_t>(reply->message->size()));
        std::vector<uint8_t> framed{static_cast<uint8_t>(length >> 8),
                                    static_cast<uint8_t>(length)};
        framed.insert(framed.end(), reply->message->begin(), reply->message->end());
        stream.Write(framed);
      },
      error);
  if (!server->server_) return nullptr;
  return server;
}

std::vector<ReceivedDnsQuery> ScriptedDnsServer::Queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::optional<ScriptedDnsReply> ScriptedDnsServer::Answer(std::span<const uint8_t> query,
                                                          DnsTransport transport) {
  if (query.size() < kDnsHeaderSize) return std::nullopt;
  ReceivedDnsQuery received;
  received.transport = transport;
  received.id = static_cast<uint16_t>(query[0] << 8 | query[1]);
  size_t offset = kDnsHeaderSize;
  // ReadDnsName moves the offset past the name; the type and class after it need 4 more bytes.
  if (!ReadDnsName(query, offset, received.name) || query.size() - offset < 4) return std::nullopt;
  received.type = static_cast<uint16_t>(query[offset] << 8 | query[offset + 1]);
  {
    // The lock ends before the script runs, so a script may call Queries without deadlocking, and
    // its own query is already in the list.
    std::lock_guard lock(mutex_);
    queries_.push_back(received);
  }
  return script_(received);
}

}  // namespace kivovpn::wireguard
