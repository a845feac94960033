/*
 * Maps the theme, protocol and switch preferences to fixed stored words and back. Each pair of
 * functions must agree on its words, because a word the reader does not know silently becomes the
 * default.
 */
#include "app/model/stored_preferences.h"

namespace kivovpn::app {

std::string_view ThemeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::kSystem:
      return "system";
    case ThemeMode::kDark:
      return "dark";
    case ThemeMode::kLight:
      break;
  }
  // Reached through the break for kLight, and also by a value outside the enumerators.
  return "light";
}

ThemeMode ThemeModeFromStorage(std::optional<std::string_view> stored) {
  // An empty optional equals no text, so a missing value falls through to light.
  if (stored == "dark") return ThemeMode::kDark;
  if (stored == "system") return ThemeMode::kSystem;
  return ThemeMode::kLight;
}

std::string_view VpnProtocolStorageValue(VpnProtocolPreference preference) {
  switch (preference) {
    case VpnProtocolPreference::kAutomatic:
      return "auto";
    case VpnProtocolPreference::kOpenVpn:
      return "openvpn";
    case VpnProtocolPreference::kWireGuard:
      break;
  }
  return "wireguard";
}

VpnProtocolPreference VpnProtocolFromStorage(std::optional<std::string_view> stored) {
  if (stored == "auto") return VpnProtocolPreference::kAutomatic;
  if (stored == "openvpn") return VpnProtocolPreference::kOpenVpn;
  return VpnProtocolPreference::kWireGuard;
}

std::string_view SwitchStorageValue(bool on) { return on ? "true" : "false"; }

}  // namespace kivovpn::app
