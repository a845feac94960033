// What the two VPN channels are built on: the broker call queue they forward through, the probe
// they route by, the native diagnostic files of the runtime errors and the user's secure store.
#pragma once

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/vpn/vpn_runtime_probe.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics_writer.h"
#include "windows/runner/common/secure_store/secure_store.h"

namespace kivovpn::client::vpn {

// Everything outlives the channels.
struct VpnChannelEnvironment {
  broker::BrokerCallQueue& queue;
  VpnRuntimeProbe& runtime;
  native_diagnostics::NativeDiagnosticsWriter& diagnostics;
  const secure_store::SecureStore& store;
};

}  // namespace kivovpn::client::vpn
