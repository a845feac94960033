// The command-line switches of kivovpn-service, the first argument after the program name: the
// entry chooses its mode by them, and the installation registers the service with one of them.
#pragma once

#include <string_view>

namespace kivovpn::service {

inline constexpr std::string_view kServiceSwitch = "--kivovpn-vpn-service";
inline constexpr std::string_view kInstallServiceSwitch = "--kivovpn-install-service";
inline constexpr std::string_view kUninstallServiceSwitch = "--kivovpn-uninstall-service";
inline constexpr std::string_view kPrivilegedBrokerSwitch = "--kivovpn-privileged-broker";
inline constexpr std::string_view kPortableBrokerSwitch = "--kivovpn-portable-broker";
inline constexpr std::string_view kWireGuardServiceSwitch = "--kivovpn-wireguard-service";
// Run by the machine's boot before its network comes up: loads the kept boot-time filters.
inline constexpr std::string_view kBootProtectionSwitch = "--kivovpn-boot-protection";

}  // namespace kivovpn::service
