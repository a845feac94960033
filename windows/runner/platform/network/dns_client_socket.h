// A socket for the service's own DNS queries: pinned to one interface, carrying a socket mark (so
// the packet filter lets it past), not inherited by child processes, every wait bounded by an
// absolute deadline of the injected clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::platform {

enum class DnsSocketKind : uint8_t { kDatagram, kStream };

// A server's socket address: an IPv6 address keeps its scope id (0 when it needs none).
struct DnsServerAddress {
  IpAddress address;
  uint32_t scope_id = 0;
  uint16_t port = 53;
  bool operator==(const DnsServerAddress&) const = default;
};

class DnsClientSocket {
 public:
  // A non-blocking socket of the family in the calling thread's namespace, bound to the interface
  // (its packets leave through it whatever the routes say) and carrying `mark`. An interface
  // index of 0 is kErrorInvalidParameter; an interface that does not exist kErrorNotFound.
  static std::unique_ptr<DnsClientSocket> Open(IpFamily family, DnsSocketKind kind,
                                               uint32_t interface_index, uint32_t mark,
                                               uint32_t& error);
  DnsClientSocket(const DnsClientSocket&) = delete;
  DnsClientSocket& operator=(const DnsClientSocket&) = delete;

  // A pending connect waits until the socket is writable and must end without a socket error.
  uint32_t Connect(const DnsServerAddress& server, const Clock& clock, uint64_t deadline);
  // Datagram: the whole buffer as one datagram (a partial send is kErrorWriteFault). Stream:
  // every byte, over as many partial sends as it takes.
  uint32_t Send(std::span<const uint8_t> data, const Clock& clock, uint64_t deadline);
  // Datagram sockets: one datagram into `buffer`; one longer than the buffer is kErrorMoreData.
  uint32_t ReceiveDatagram(std::span<uint8_t> buffer, size_t& received, const Clock& clock,
                           uint64_t deadline);
  // Stream sockets: exactly buffer.size() bytes; kErrorHandleEof when the peer closes first.
  uint32_t ReceiveExact(std::span<uint8_t> buffer, const Clock& clock, uint64_t deadline);

 private:
  DnsClientSocket(UniqueHandle handle, DnsSocketKind kind)
      : handle_(std::move(handle)), kind_(kind) {}
  // kErrorTimeout once the deadline has passed without the socket becoming ready.
  uint32_t WaitReady(short events, const Clock& clock, uint64_t deadline) const;

  UniqueHandle handle_;
  DnsSocketKind kind_;
};

}  // namespace kivovpn::platform
