// The device layer of this build: there is no offload driver here, the kernel's TUN support stands
// for it. It shows as the one started driver device, at the version of the shipped package, and
// installing changes nothing.
#pragma once

#include <filesystem>

#include "windows/runner/service/network/dco_device_layer.h"

namespace kivovpn::network {

class TunDcoDeviceLayer : public DcoDeviceLayer {
 public:
  explicit TunDcoDeviceLayer(std::filesystem::path module_directory)
      : module_directory_(std::move(module_directory)) {}

  // kSystemWindowsBuild.
  uint32_t WindowsBuild() const override;
  // TUN support → one started device with hardware id "ovpn-dco" and the package's DriverVer;
  // no TUN support in the kernel → no device; a control device that does not open → the device
  // with a problem (failed start).
  uint32_t ListNetworkDevices(NetworkDeviceList& list) const override;
  // Succeed without a restart: the driver is the kernel's, nothing is staged.
  uint32_t InstallDriverPackage(const std::filesystem::path& inf, RestartRequest& restart) override;
  uint32_t UpdateDeviceDriver(std::string_view hardware_id, const std::filesystem::path& inf,
                              RestartRequest& restart) override;
  // kErrorNotSupported: TUN support cannot be added from here.
  uint32_t CreateRootDevice(const std::filesystem::path& inf, std::string_view hardware_id,
                            std::unique_ptr<RootDevice>& device) override;

 private:
  std::filesystem::path module_directory_;
};

}  // namespace kivovpn::network
