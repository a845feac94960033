// The check, once the tunnel's configuration ran, that the live system shows it: the adapter up,
// the tunnel addresses usable, the routes on the tunnel and the DNS rule holding the servers.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/ovpn/client/tun_builder_capture.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/setup.h"

namespace kivovpn::network {

enum class PostconditionOutcome : uint8_t { kPassed, kFailed, kInvalidExpectedAddress };

inline constexpr std::string_view kInvalidExpectedTunnelAddress = "invalid expected tunnel address";
// What a duplicated tunnel address records beside its kind.
inline constexpr uint32_t kDuplicateAddressCode = 52;

// One pass, no retries, on the setup's interface. Publishes the expectation into the thread's
// slot when one is bound; stores the address counts and the check mask in the bound control and
// records the first failing kind; a cancelled check fails with nothing recorded.
PostconditionOutcome CheckSetupPostconditions(const Setup& setup,
                                              platform::NetworkInterfaces& interfaces,
                                              const ovpn::TunBuilderCapture& pull);

}  // namespace kivovpn::network
