// The broker modes of kivovpn-service: one elevated process serving the broker pipe to exactly
// one desktop client process, from the client's verification to the runtime brought idle at the end.
#pragma once

#include <cstdint>

#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/host/serving_runtime.h"

namespace kivovpn::host {

// The pipe was created and served until the client ended or asked for broker.shutdown.
inline constexpr uint32_t kBrokerExitServed = platform::kErrorSuccess;
// Not elevated, the runtime lock taken, the client refused, or the start sequence failed.
inline constexpr uint32_t kBrokerExitRefused = platform::kErrorInvalidFunction;
// An update is being installed.
inline constexpr uint32_t kBrokerExitMaintenance = platform::kErrorBusy;

// What a broker run works with; everything outlives the run.
struct BrokerHost {
  const platform::SystemPaths& paths;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  ServingRuntime& runtime;
  uint64_t pipe_timeout_ms = broker_pipe::kDefaultPipeTimeoutMs;
};

// Serves client `client_pid` as the portable broker when `portable`, else as the privileged one.
// Only connections from that very process (pid and start time, by the socket's credentials and
// the kernel's handle of the peer) are answered; any other peer is dropped without a reply.
uint32_t RunBroker(uint32_t client_pid, bool portable, const BrokerHost& host);

}  // namespace kivovpn::host
