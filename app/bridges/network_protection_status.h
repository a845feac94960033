// The protection status the tunnel channels report: whether the protections are in force, whether
// the kill switch is among them, and whether another user of this computer holds them.
#pragma once

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

inline constexpr char kInvalidNetworkProtectionStatus[] = "État de protection réseau invalide.";

struct NetworkProtectionStatus {
  bool active = false;
  bool kill_switch = false;
  bool owned_by_another_user = false;

  // Checks the whole map, the phase too ("inactive", "prepared" or "tunnel", active exactly when
  // it is not "inactive"), though only the three flags are kept. Throws FormatError
  // (kInvalidNetworkProtectionStatus) for anything else.
  static NetworkProtectionStatus FromMap(const codec::TypedValueMap& map);

  friend bool operator==(const NetworkProtectionStatus&, const NetworkProtectionStatus&) = default;
};

}  // namespace kivovpn::app
