// The error triple's code and message for each WireGuard failure code, as the application shows
// them to the user.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/common/wireguard_identity/wireguard_failure.h"

namespace kivovpn::wireguard {

struct WireGuardFailureText {
  std::string_view code;
  std::string_view message;
};

// Any value without its own entry (0, 6, above 9) is a tunnel failure.
WireGuardFailureText DescribeWireGuardFailure(WireGuardFailureCode code);

}  // namespace kivovpn::wireguard
