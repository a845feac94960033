// Whether OpenVPN can be used on this computer. The engine runs in the broker on the kernel's TUN
// driver, which stands in for the offload driver, and the broker only connects with the driver
// package installed beside the programs; both must be there.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kivovpn::client::vpn {

// The package folder for the system's build beside the program in `module_directory` holds the
// three driver files; false for an empty directory.
bool IsDcoPackagePresent(const std::filesystem::path& module_directory, uint32_t windows_build);

// The package beside this program and a TUN control device that opens for reading and writing.
bool IsOpenVpnAvailable(const std::filesystem::path& module_directory);

}  // namespace kivovpn::client::vpn
