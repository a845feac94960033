// Whether OpenVPN can be used on this computer. The service makes the tunnel, as root, on the
// kernel's TUN driver, which stands in for the offload driver, and only connects with the driver
// package installed beside the programs; both must be there. A running service answers for
// itself; these judge, from this client, what it would find.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kivovpn::client::vpn {

// The package folder for the system's build beside the program in `module_directory` holds the
// three driver files; false for an empty directory.
bool IsDcoPackagePresent(const std::filesystem::path& module_directory, uint32_t windows_build);

// Whether the service could open the TUN control device, from the Win32 code of this user's own
// attempt: a device that opens, or one this user is not allowed to open (root still is).
bool ServiceCanOpenTun(uint32_t user_open_result);

// The package beside this program and a TUN control device the service could open.
bool IsOpenVpnAvailable(const std::filesystem::path& module_directory);

}  // namespace kivovpn::client::vpn
