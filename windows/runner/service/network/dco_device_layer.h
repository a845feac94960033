// What the data-channel-offload driver logic asks of the system's device installation: the present
// network-class devices (hardware ids, node state, driver version) and the driver package calls,
// each telling whether the system asked for a restart. The logic runs against a fake of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::network {

// Node status bits (DN_STARTED, DN_HAS_PROBLEM).
inline constexpr uint32_t kDeviceNodeStarted = 0x8;
inline constexpr uint32_t kDeviceNodeHasProblem = 0x400;

// One present device of the network adapter class, as far as it could be read.
struct NetworkDevice {
  // kErrorInvalidData when the property has the wrong type or size; the ids are then empty.
  uint32_t hardware_ids_error = platform::kErrorSuccess;
  std::vector<std::string> hardware_ids;
  uint32_t node_status_error = platform::kErrorSuccess;
  uint32_t node_status = 0;
  uint32_t problem_number = 0;
  // The DriverVersion text of the device's driver key; empty when it could not be read.
  std::optional<std::string> driver_version;
};

// The enumeration in order, and the error it ended with (kErrorNoMoreItems when it ran through).
struct NetworkDeviceList {
  std::vector<NetworkDevice> devices;
  uint32_t end_error = platform::kErrorNoMoreItems;
};

enum class RestartRequest { kNone, kRequired };

// A device made by CreateRootDevice. Dropping it releases the device list that holds it, which
// also drops the device when it was never registered.
class RootDevice {
 public:
  virtual ~RootDevice() = default;
  // Removes the registered device again (global scope).
  virtual uint32_t Remove() = 0;
};

class DcoDeviceLayer {
 public:
  virtual ~DcoDeviceLayer() = default;

  // The build number of the running system (10.0.<build>); it chooses the driver package.
  virtual uint32_t WindowsBuild() const = 0;
  // Every present device of the network adapter class; an error when no list could be made. Runs
  // on any thread, also while another one installs.
  virtual uint32_t ListNetworkDevices(NetworkDeviceList& list) const = 0;
  // Stages the package in the driver store and lets matching devices take it.
  virtual uint32_t InstallDriverPackage(const std::filesystem::path& inf,
                                        RestartRequest& restart) = 0;
  // Puts the package's driver on every present device with this hardware id, even over a newer one.
  virtual uint32_t UpdateDeviceDriver(std::string_view hardware_id,
                                      const std::filesystem::path& inf,
                                      RestartRequest& restart) = 0;
  // Creates and registers a root-enumerated device of the INF's setup class whose only hardware id
  // is `hardware_id`; it has no driver yet.
  virtual uint32_t CreateRootDevice(const std::filesystem::path& inf, std::string_view hardware_id,
                                    std::unique_ptr<RootDevice>& device) = 0;
};

}  // namespace kivovpn::network
