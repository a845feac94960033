// The run-time behind Connect: on the calling thread, one readiness loop over the control
// session's timers, the data path's notices and the stop event, with keepalive, reconnection
// after a lost session and the exit notice on stop; the data pump between device and socket runs
// on two threads of each attempt (data_path.h).
#pragma once

#include <atomic>

#include "windows/runner/ovpn/client/client_config.h"
#include "windows/runner/ovpn/client/client_evaluation.h"
#include "windows/runner/ovpn/client/client_event.h"
#include "windows/runner/ovpn/client/tun_setup.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"

namespace kivovpn::ovpn {

class OpenVpnClient;
class SessionRecord;

struct RuntimeContext {
  OpenVpnClient& client;
  ClientEventQueue& events;
  TunSetup* setup;  // none: the adapter is left unconfigured
  const ClientConfig& config;
  const Evaluation& evaluation;
  const platform::Clock& clock;
  const platform::ManualResetEvent& stop_event;
  const std::atomic<bool>& stop_requested;
  SessionRecord& record;
};

ConnectStatus RunClientSession(const RuntimeContext& context);

}  // namespace kivovpn::ovpn
