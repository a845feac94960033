// A connected, non-blocking UDP socket over IPv4 for a tunnel's transport, with the service's
// socket mark (so the packet filter lets it past) and batched sends and receives.
#pragma once

#include <array>
#include <atomic>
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

// The datagrams of one receive, in buffers allocated once and reused for every batch. With
// receive offload the kernel hands over runs of datagrams of one size at once; the batch shows
// them one by one again.
class DatagramBatch {
 public:
  // Longer datagrams cannot be tunnel packets: they read as empty, so that the caller drops them.
  static constexpr size_t kMaxDatagramSize = 2048;
  // Buffers handed to one receive: without offload each takes one datagram.
  static constexpr size_t kMessages = 32;
  // With offload a buffer takes a whole run, which the kernel caps below 64 KiB.
  static constexpr size_t kRunSize = 65536;

  DatagramBatch() : storage_(kMessages * kRunSize) { datagrams_.reserve(kMessages * 64); }
  size_t count() const { return datagrams_.size(); }
  std::span<uint8_t> Datagram(size_t i) { return datagrams_[i]; }
  std::span<const uint8_t> Datagram(size_t i) const { return datagrams_[i]; }
  size_t Size(size_t i) const { return datagrams_[i].size(); }

 private:
  friend class UdpSocket;
  std::vector<uint8_t> storage_;
  std::vector<std::span<uint8_t>> datagrams_;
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
  uint32_t Bind(const Ipv4Endpoint& local);
  uint32_t Connect(const Ipv4Endpoint& remote);

  // kErrorNoData when the socket buffer is full; kErrorConnectionRefused after an ICMP refusal.
  uint32_t Send(std::span<const uint8_t> datagram);
  // Sends the datagrams in order, as many as the kernel takes at once; `sent` counts them. Runs
  // of one size go to the kernel as one segmented send where it can.
  uint32_t SendBatch(std::span<const std::span<const uint8_t>> datagrams, size_t& sent);
  // Fills the batch with what waits (at least one datagram, or kErrorNoData). Datagrams longer
  // than DatagramBatch::kMaxDatagramSize read as empty so that the caller drops them.
  uint32_t ReceiveBatch(DatagramBatch& batch);

  // Whether the kernel takes segmented sends and hands over received runs whole.
  bool send_offload() const { return send_offload_.load(std::memory_order_relaxed); }
  bool receive_offload() const { return receive_offload_; }

 private:
  explicit UdpSocket(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
  // Cleared for good when the kernel refuses a segmented send (a device or route without it).
  std::atomic<bool> send_offload_{false};
  bool receive_offload_ = false;
};

}  // namespace kivovpn::platform
