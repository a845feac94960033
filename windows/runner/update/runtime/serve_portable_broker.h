// The preparation once the client's pipe is open: stage the runtime, take the installed service
// out of the way, start the broker at its gate, hand it to the client, let it run and give the
// service back when it has ended. Every outcome from here on is also written to the client.
#pragma once

#include <cstdint>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/machine.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/update/runtime/portable_runtime_identity.h"

namespace kivovpn::runtime_launcher {

struct BrokerServingContext {
  const platform::SystemPaths& paths;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  const platform::MachineProbe& machine;
};

// 0 when the broker ran for the client and the service is back (or there was none); otherwise the
// first failure: the staging's or hand-off's code, 109 when the request could not be written,
// 1223 without the client's answer, the broker's start or gate error, or the hand-off's finish.
uint32_t ServePortableBroker(const LauncherIdentity& identity, const platform::ProcessRef& client,
                             platform::PipeConnection& pipe, const BrokerServingContext& context);

}  // namespace kivovpn::runtime_launcher
