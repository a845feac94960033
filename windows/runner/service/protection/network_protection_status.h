// The two reply maps of network protection: the status map of the protocols' status operations and
// the details attached to their "network_protection_failed" errors.
#pragma once

#include <cstdint>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/service/protection/network_protection.h"

namespace kivovpn::protection {

// "active", "killSwitch", "phase" ("tunnel", "prepared" or "inactive").
codec::TypedValueMap BuildNetworkProtectionStatus(NetworkProtection& protection,
                                                  VpnProtocol protocol);

// "stage" and "win32_error" for a recorded failure with a known stage and a non-zero error; else
// empty.
codec::TypedValueMap FilteringFailureDetails(uint64_t failure);
// The details of the protection's current failure record.
codec::TypedValueMap FilteringFailureDetails(const NetworkProtection& protection);

}  // namespace kivovpn::protection
