// The preferences as the protected store keeps them: the theme mode, the VPN protocol choice and
// the on/off preferences. Reading is lenient: an unknown text means the preference's default.
// Qt-free.
#pragma once

#include <optional>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

enum class ThemeMode { kSystem, kLight, kDark };

// "system", "light" or "dark".
std::string_view ThemeModeName(ThemeMode mode);
// "dark" and "system" as written; anything else, or nothing, is light.
ThemeMode ThemeModeFromStorage(std::optional<std::string_view> stored);

// "auto", "wireguard" or "openvpn".
std::string_view VpnProtocolStorageValue(VpnProtocolPreference preference);
// "auto" and "openvpn" as written; anything else, or nothing, is WireGuard.
VpnProtocolPreference VpnProtocolFromStorage(std::optional<std::string_view> stored);

// "true" or "false".
std::string_view SwitchStorageValue(bool on);

}  // namespace kivovpn::app
