// A layer-3 tunnel interface (the ovpn-dco adapter's stand-in): IP packets without any prefix,
// read and written through one non-blocking descriptor; the interface goes when the owner goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/network/packet_slots.h"

namespace kivovpn::platform {

// kOn asks the kernel for segmentation offloads (large packets handed over whole, checksums
// left to us); a kernel without them gives a device without, as kOff does.
enum class TunOffload : uint8_t { kOff, kOn };

// What the offload paths did, for tests and statistics. Each count is written by the one thread
// that reads (or writes) the device; others may read it at any time.
struct TunOffloadCounters {
  std::atomic<uint64_t> large_packets_read{0};  // cut into segments
  std::atomic<uint64_t> runs_written{0};        // written as one coalesced packet
  std::atomic<uint64_t> packets_coalesced{0};   // in those runs
  std::atomic<uint64_t> dropped{0};             // malformed, or larger than the room given
};

// One thread may read the device while another writes it.
class TunDevice {
 public:
  // Creates the interface `name` (at most 15 bytes) in the calling thread's network namespace,
  // with the MTU given, and sets it up. Empty with the Win32 error when the kernel refuses.
  static std::unique_ptr<TunDevice> Open(const std::string& name, uint32_t mtu, uint32_t& error,
                                         TunOffload offload = TunOffload::kOff);

  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  uint32_t index() const { return index_; }
  // Readable when a packet waits (with offloads, also while segments of a large packet that
  // did not fit the last batch wait in the device).
  WaitHandle Handle() const { return WaitHandle{readiness_ ? readiness_.Get() : handle_.Get()}; }

  // One packet into `buffer`: kErrorSuccess with its size, kErrorNoData when none waits.
  uint32_t Read(std::span<uint8_t> buffer, size_t& size);
  // kErrorNoData when the kernel queue is full (the packet is dropped, as a driver would).
  uint32_t Write(std::span<const uint8_t> packet);
  uint32_t SetMtu(uint32_t mtu);

  // True when the kernel took the offloads that Open asked for.
  bool offloads() const { return offloads_; }
  // True when it took UDP segmentation too (then UDP datagrams are coalesced as well).
  bool udp_offloads() const { return udp_offloads_; }
  const TunOffloadCounters& counters() const { return counters_; }

  // What waits, as IP packets no longer than the MTU, into `packets` from its first slot:
  // kErrorSuccess with a count of at least one, or kErrorNoData when nothing waits. With
  // offloads a large packet is cut into segments with their checksums filled in; the slots are
  // filled as far as they go, and segments that did not fit come first in the next call (the
  // handle stays readable meanwhile). A packet or segment larger than a slot's room is dropped.
  uint32_t ReadPackets(PacketSlots& packets);
  // Writes the packets in order (with offloads, runs of one flow coalesced into large ones);
  // `written` counts those the kernel took. kErrorNoData when its queue is full.
  uint32_t WritePackets(std::span<const std::span<const uint8_t>> packets, size_t& written);

 private:
  struct ReadSide;
  struct WriteSide;
  TunDevice(UniqueHandle handle, std::string name, uint32_t index);
  uint32_t StartOffloads();
  // With offloads: the next packet or segment into `room`.
  uint32_t ReadOne(std::span<uint8_t> room, size_t& size);
  // Keeps the readiness handle signalled while segments wait in the device.
  void SignalPending();
  uint32_t WriteRun(std::span<const std::span<const uint8_t>> packets, size_t& count);

  UniqueHandle handle_;
  std::string name_;
  uint32_t index_ = 0;
  bool offloads_ = false;
  bool udp_offloads_ = false;
  // With offloads: an epoll set of the device and `pending_`, an event set while segments wait.
  UniqueHandle readiness_;
  UniqueHandle pending_;
  std::unique_ptr<ReadSide> read_;
  std::unique_ptr<WriteSide> write_;
  TunOffloadCounters counters_;
};

}  // namespace kivovpn::platform
