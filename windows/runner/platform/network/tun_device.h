// A layer-3 tunnel interface (the ovpn-dco adapter's stand-in): IP packets without any prefix,
// read and written through one non-blocking descriptor; the interface goes when the owner goes.
#pragma once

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

class TunDevice {
 public:
  // Creates the interface `name` (at most 15 bytes) in the calling thread's network namespace,
  // with the MTU given, and sets it up. Empty with the Win32 error when the kernel refuses.
  static std::unique_ptr<TunDevice> Open(const std::string& name, uint32_t mtu, uint32_t& error,
                                         TunOffload offload = TunOffload::kOff);

  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  uint32_t index() const { return index_; }
  // Readable when a packet waits.
  WaitHandle Handle() const { return WaitHandle{handle_.Get()}; }

  // One packet into `buffer`: kErrorSuccess with its size, kErrorNoData when none waits.
  uint32_t Read(std::span<uint8_t> buffer, size_t& size);
  // kErrorNoData when the kernel queue is full (the packet is dropped, as a driver would).
  uint32_t Write(std::span<const uint8_t> packet);
  uint32_t SetMtu(uint32_t mtu);

  // True when the kernel took the offloads that Open asked for.
  bool offloads() const { return offloads_; }

  // What waits, as IP packets no longer than the MTU, into `packets` from its first slot:
  // kErrorSuccess with a count of at least one, or kErrorNoData when nothing waits. With
  // offloads a large packet is cut into segments with their checksums filled in.
  uint32_t ReadPackets(PacketSlots& packets);
  // Writes the packets in order (with offloads, runs of one flow coalesced into large ones);
  // `written` counts those the kernel took. kErrorNoData when its queue is full.
  uint32_t WritePackets(std::span<const std::span<const uint8_t>> packets, size_t& written);

 private:
  TunDevice(UniqueHandle handle, std::string name, uint32_t index)
      : handle_(std::move(handle)), name_(std::move(name)), index_(index) {}
  UniqueHandle handle_;
  std::string name_;
  uint32_t index_ = 0;
  bool offloads_ = false;
};

}  // namespace kivovpn::platform
