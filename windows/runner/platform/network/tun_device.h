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

namespace kivovpn::platform {

class TunDevice {
 public:
  // Creates the interface `name` (at most 15 bytes) in the calling thread's network namespace,
  // with the MTU given, and sets it up. Empty with the Win32 error when the kernel refuses.
  static std::unique_ptr<TunDevice> Open(const std::string& name, uint32_t mtu, uint32_t& error);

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

 private:
  TunDevice(UniqueHandle handle, std::string name, uint32_t index)
      : handle_(std::move(handle)), name_(std::move(name)), index_(index) {}
  UniqueHandle handle_;
  std::string name_;
  uint32_t index_ = 0;
};

}  // namespace kivovpn::platform
