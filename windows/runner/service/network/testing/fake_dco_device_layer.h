// A device layer for tests: a table of devices that the driver calls change as the system would
// (an update gives every device of the hardware id the INF's version and starts it; a new root
// device has no driver), with counts of the calls and restart requests on demand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/network/dco_device_layer.h"
#include "windows/runner/service/network/dco_driver.h"
#include "windows/runner/service/network/dco_driver_version.h"
#include "windows/runner/service/network/inf_driver_version.h"

namespace kivovpn::network::testing {

class FakeDcoDeviceLayer : public DcoDeviceLayer {
 public:
  // The system's state, set by the test.
  uint32_t windows_build = kWindows11FirstBuild;
  uint32_t list_error = platform::kErrorSuccess;
  NetworkDeviceList list;
  RestartRequest install_restart = RestartRequest::kNone;
  RestartRequest update_restart = RestartRequest::kNone;
  uint32_t update_error = platform::kErrorSuccess;
  uint32_t create_error = platform::kErrorSuccess;

  // What the logic did.
  int installs = 0;
  int updates = 0;
  int creates = 0;
  int removes = 0;

  uint32_t WindowsBuild() const override { return windows_build; }

  uint32_t ListNetworkDevices(NetworkDeviceList& out) const override {
    if (list_error != platform::kErrorSuccess) return list_error;
    out = list;
    return platform::kErrorSuccess;
  }

  uint32_t InstallDriverPackage(const std::filesystem::path&, RestartRequest& restart) override {
    ++installs;
    restart = install_restart;
    return platform::kErrorSuccess;
  }

  uint32_t UpdateDeviceDriver(std::string_view hardware_id, const std::filesystem::path& inf,
                              RestartRequest& restart) override {
    ++updates;
    restart = update_restart;
    if (update_error != platform::kErrorSuccess) return update_error;
    const std::string version = FormatDriverVersion(ReadInfDriverVersion(inf));
    for (auto& device : list.devices) {
      for (const auto& id : device.hardware_ids) {
        if (!platform::EqualsIgnoringCase(id, hardware_id)) continue;
        device.node_status = kDeviceNodeStarted;
        device.problem_number = 0;
        device.driver_version = version;
        break;
      }
    }
    return platform::kErrorSuccess;
  }

  uint32_t CreateRootDevice(const std::filesystem::path&, std::string_view hardware_id,
                            std::unique_ptr<RootDevice>& device) override {
    ++creates;
    if (create_error != platform::kErrorSuccess) return create_error;
    NetworkDevice made;
    made.hardware_ids = {std::string(hardware_id)};
    list.devices.push_back(std::move(made));
    device = std::make_unique<Created>(*this, list.devices.size() - 1);
    return platform::kErrorSuccess;
  }

 private:
  class Created : public RootDevice {
   public:
    Created(FakeDcoDeviceLayer& layer, size_t index) : layer_(layer), index_(index) {}
    uint32_t Remove() override {
      ++layer_.removes;
      auto& devices = layer_.list.devices;
      devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(index_));
      return platform::kErrorSuccess;
    }

   private:
    FakeDcoDeviceLayer& layer_;
    size_t index_;
  };
};

}  // namespace kivovpn::network::testing
