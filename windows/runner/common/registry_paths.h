// The machine registry keys and values of this system, in one place: the broker endpoint, the
// maintenance flag, the driver restart marker (all under HKLM), and the component code under
// which the installer records the service program.
#pragma once

#include <string_view>

namespace kivovpn::common {

inline constexpr std::string_view kSoftwareKeyName = "SOFTWARE";
inline constexpr std::string_view kProductKeyName = "KivoVPN";
inline constexpr std::string_view kServiceEndpointKeyName = "ServiceEndpointV2";
inline constexpr std::string_view kEndpointValueName = "Endpoint";

inline constexpr std::string_view kProductKeyPath = "SOFTWARE\\KivoVPN";
inline constexpr std::string_view kServiceEndpointKeyPath = "SOFTWARE\\KivoVPN\\ServiceEndpointV2";
// Its existence is the flag; the service program never creates or deletes it.
inline constexpr std::string_view kMaintenanceKeyPath = "SOFTWARE\\KivoVPN\\Maintenance";
// Created volatile, so that it is gone after the machine restarts.
inline constexpr std::string_view kPendingDcoRestartKeyPath =
    "SOFTWARE\\KivoVPN\\PendingDcoRestart";

// The component code of the installer package's component that installs kivovpn-service; the
// installer side records it under this code.
inline constexpr std::string_view kServiceComponentCode = "{5C0E4B1A-7F3D-4E2A-9B6C-1D8F2A4E6B30}";

}  // namespace kivovpn::common
