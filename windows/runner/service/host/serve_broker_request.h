// One request on a connected broker pipe, the same in both serving modes: read, dispatched as the
// client's account, answered and acknowledged, with both bodies wiped however it ends.
#pragma once

#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/service/dispatch/dispatch_broker_request.h"
#include "windows/runner/service/dispatch/runtime_owner.h"

namespace kivovpn::host {

struct BrokerRequestContext {
  platform::PipeServer& pipe;  // freed for the next client once the reply is acknowledged
  platform::WaitHandle abort;  // ends every transfer of the request
  const platform::CallerToken& token;
  dispatch::ServingMode mode;
  dispatch::RuntimeOwner& owner;
  const dispatch::DispatchEnvironment& environment;
  const broker_pipe::PipeTiming& timing;
};

// A request that does not arrive whole gets no reply. Once the reply is sent the next client may
// open the pipe (it waits for the next Connect), and the client is let go once its reply is
// acknowledged (or cannot be), before the request's diagnostics are written: its next request
// does not find the pipe busy. `shutdown_requested` is set by an answered broker.shutdown in a
// broker.
void ServeBrokerRequest(const BrokerRequestContext& context, bool& shutdown_requested);

}  // namespace kivovpn::host
