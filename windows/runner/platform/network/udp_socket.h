// A connected, non-blocking UDP socket over IPv4 for a tunnel's transport, with the service's
// socket mark (so the packet filter lets it past) and batched sends and receives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/wait_handle.h"

namespace kivovpn::platform {

struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

// Fixed slots for one batch of datagrams, allocated once and reused for every batch.
class DatagramBatch {
 public:
  static constexpr size_t kSlots = 32;
  static constexpr size_t kSlotSize = 2048;

  DatagramBatch() : storage_(kSlots * kSlotSize) {}
  std::span<uint8_t> Slot(size_t i) { return std::span(storage_).subspan(i * kSlotSize, kSlotSize); }
  std::span<const uint8_t> Datagram(size_t i) const {
    return std::span(storage_).subspan(i * kSlotSize, sizes_[i]);
  }
  size_t count() const { return count_; }
  void SetCount(size_t count) { count_ = count; }
  void SetSize(size_t i, size_t size) { sizes_[i] = size; }
  size_t Size(size_t i) const { return sizes_[i]; }

 private:
  std::vector<uint8_t> storage_;
  std::array<size_t, kSlots> sizes_{};
  size_t count_ = 0;
};

class UdpSocket {
 public:
  // An unbound, unconnected IPv4 datagram socket in the calling thread's network namespace.
  static std::unique_ptr<UdpSocket> Create(uint32_t& error);

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  WaitHandle Handle() const { return WaitHandle{handle_.Get()}; }
  // The raw descriptor, for a host's socket-protect hook.
  int native_handle() const { return handle_.Get(); }

  uint32_t SetMark(uint32_t mark);
  uint32_t Connect(const Ipv4Endpoint& remote);

  // kErrorNoData when the socket buffer is full; kErrorConnectionRefused after an ICMP refusal.
  uint32_t Send(std::span<const uint8_t> datagram);
  // Sends the datagrams in order, as many as the kernel takes at once; `sent` counts them.
  uint32_t SendBatch(std::span<const std::span<const uint8_t>> datagrams, size_t& sent);
  // Fills the batch with what waits (at least one datagram, or kErrorNoData). Datagrams longer
  // than a slot are cut; their size reads as 0 so that the caller drops them.
  uint32_t ReceiveBatch(DatagramBatch& batch);

 private:
  explicit UdpSocket(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

}  // namespace kivovpn::platform
