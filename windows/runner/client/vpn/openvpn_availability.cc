#include "windows/runner/client/vpn/openvpn_availability.h"

#include "windows/runner/common/dco_package/dco_package.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/tun_support.h"

namespace kivovpn::client::vpn {

bool IsDcoPackagePresent(const std::filesystem::path& module_directory, uint32_t windows_build) {
  if (module_directory.empty()) return false;
  return network::HasDcoPackageFiles(network::DcoPackageFolder(module_directory, windows_build));
}

bool ServiceCanOpenTun(uint32_t user_open_result) {
  // A missing device, or one the kernel has no driver for, fails for root as well.
  return user_open_result == platform::kErrorSuccess ||
         user_open_result == platform::kErrorAccessDenied;
}

bool IsOpenVpnAvailable(const std::filesystem::path& module_directory) {
  // The build the broker's driver layer reports, so both look into the same package folder.
  return IsDcoPackagePresent(module_directory, network::kSystemWindowsBuild) &&
         ServiceCanOpenTun(platform::CheckTunSupport());
}

}  // namespace kivovpn::client::vpn
