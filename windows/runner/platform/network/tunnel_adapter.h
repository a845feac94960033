// The adapter a running tunnel made, opened by its name in the calling thread's network namespace:
// its index (which stands for its LUID), whether it is up, and what its device reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "windows/runner/platform/network/wireguard_uapi.h"

namespace kivovpn::platform {

enum class TunnelAdapterState : uint8_t { kDown = 0, kUp = 1 };

class TunnelAdapter {
 public:
  // kErrorNotFound when no interface has the name, kErrorInvalidParameter for a name no device
  // may have.
  static std::unique_ptr<TunnelAdapter> Open(const std::string& name, uint32_t& error);

  uint32_t Index() const { return index_; }
  // Read afresh from the interface.
  uint32_t ReadState(TunnelAdapterState& state) const;
  // The device's settings and counters from its control socket in `control_folder`; the reply's
  // private key is wiped with the reply.
  uint32_t ReadDeviceState(const std::filesystem::path& control_folder,
                           WireGuardDeviceState& state) const;

 private:
  TunnelAdapter(std::string name, uint32_t index) : name_(std::move(name)), index_(index) {}
  std::string name_;
  uint32_t index_;
};

}  // namespace kivovpn::platform
