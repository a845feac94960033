/*
 * Answers device queries from one probe of the kernel's TUN support and the version read from the
 * package's INF. Listing is the only call here that looks at the system; the install calls report
 * success at once, and creating a device is refused. The module folder is the only state, so no
 * call depends on an earlier one.
 */
#include "windows/runner/service/network/tun_dco_device_layer.h"

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/tun_support.h"
#include "windows/runner/service/network/dco_driver.h"
#include "windows/runner/service/network/dco_driver_version.h"
#include "windows/runner/service/network/inf_driver_version.h"

namespace kivovpn::network {
namespace {

using platform::kErrorSuccess;

constexpr uint32_t kProblemFailedStart = 10;  // CM_PROB_FAILED_START

}  // namespace

uint32_t TunDcoDeviceLayer::WindowsBuild() const { return kSystemWindowsBuild; }

uint32_t TunDcoDeviceLayer::ListNetworkDevices(NetworkDeviceList& list) const {
  // Reset first, so that a reused list keeps no earlier devices and the early return below hands
  // back an empty one.
  list = NetworkDeviceList{};
  const uint32_t support = platform::CheckTunSupport();
  // An absent TUN node is an answer, not an error: success with no device. Any other failure still
  // lists the device, with a problem number.
  if (support == platform::kErrorFileNotFound || support == platform::kErrorPathNotFound) {
    return kErrorSuccess;
  }
  NetworkDevice device;
  device.hardware_ids = {std::string(kDcoHardwareId)};
  if (support == kErrorSuccess) {
    device.node_status = kDeviceNodeStarted;
  } else {
    device.node_status = kDeviceNodeHasProblem;
    device.problem_number = kProblemFailedStart;
  }
  const uint64_t version =
      ReadInfDriverVersion(DcoPackageFolder(module_directory_, WindowsBuild()) / kDcoInfName);
  // Version 0 leaves driver_version at its default; the device is listed all the same.
  if (version != 0) device.driver_version = FormatDriverVersion(version);
  list.devices.push_back(std::move(device));
  return kErrorSuccess;
}

uint32_t TunDcoDeviceLayer::InstallDriverPackage(const std::filesystem::path&,
                                                 RestartRequest& restart) {
  restart = RestartRequest::kNone;
  return kErrorSuccess;
}

uint32_t TunDcoDeviceLayer::UpdateDeviceDriver(std::string_view, const std::filesystem::path&,
                                               RestartRequest& restart) {
  restart = RestartRequest::kNone;
  return kErrorSuccess;
}

uint32_t TunDcoDeviceLayer::CreateRootDevice(const std::filesystem::path&, std::string_view,
                                             std::unique_ptr<RootDevice>& device) {
  // Drops what the caller's pointer held, so a refused creation cannot leave an old device looking
  // like a new one.
  device.reset();
  return platform::kErrorNotSupported;
}

}  // namespace kivovpn::network
