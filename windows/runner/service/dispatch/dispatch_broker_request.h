// Turns one broker request body into one reply body: validation, the gates in their fixed order,
// the hand-over to the WireGuard or OpenVPN module, and the keeping of the runtime owner.
#pragma once

#include <cstdint>
#include <span>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"
#include "windows/runner/service/dispatch/runtime_owner.h"

namespace kivovpn::dispatch {

// Which program serves the pipe: only a broker may be shut down by its client.
enum class ServingMode : uint8_t { kService, kBroker };

// Never returns an empty body. Sets `shutdown_requested` for broker.shutdown in a broker and
// leaves it alone otherwise. `request` is not kept; the caller holds it in SecretBytes too.
platform::SecretBytes DispatchBrokerRequest(std::span<const uint8_t> request,
                                            bool& shutdown_requested, ServingMode mode,
                                            RuntimeOwner& owner,
                                            const DispatchEnvironment& environment);

}  // namespace kivovpn::dispatch
