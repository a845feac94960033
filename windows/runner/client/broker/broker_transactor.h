// What the call queue needs of the broker connection: one call carried out from finding the
// broker to the acknowledged reply, with the switches a caller sets per call.
#pragma once

#include "windows/runner/client/broker/broker_failure.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/platform/core/wait_handle.h"

namespace kivovpn::client::broker {

// Whether the call may install the service or start a broker when none serves.
enum class BrokerStart : uint8_t { kNever, kAllowed };

// Whether the installed service may answer, or only a broker this client started.
enum class BrokerTarget : uint8_t { kServiceOrStartedBroker, kStartedBrokerOnly };

class BrokerTransactor {
 public:
  virtual ~BrokerTransactor() = default;
  // Transactions never overlap. `shutdown` (may be invalid) ends every wait early.
  virtual BrokerOutcome BrokerTransact(const codec::MethodCall& call, BrokerStart start,
                                       BrokerTarget target, platform::WaitHandle shutdown) = 0;
};

}  // namespace kivovpn::client::broker
