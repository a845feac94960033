// What the VPN channels read of the machine before they route a call, none of which starts
// anything: whether a broker runs (or may), and the state of the WireGuard tunnel service.
#pragma once

#include <functional>

#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/services/service_run_state.h"

namespace kivovpn::client::vpn {

using TunnelServiceQuery = std::function<platform::ServiceRunState()>;

// The tunnel service as the machine's service manager reports it; an absent one is stopped.
TunnelServiceQuery SystemTunnelServiceQuery(platform::SystemPaths paths,
                                            const platform::Clock& clock,
                                            platform::Sleeper& sleeper);

class VpnRuntimeProbe {
 public:
  VpnRuntimeProbe(broker::BrokerConnection& connection, TunnelServiceQuery tunnel_service)
      : connection_(connection), tunnel_service_(std::move(tunnel_service)) {}

  // Unknown leaves its reason in the thread's last error.
  broker::BrokerStatus QuickBrokerStatus(bool& installation_unavailable) {
    return connection_.QuickBrokerStatus(installation_unavailable);
  }
  bool BrokerMayBeRunning() { return connection_.BrokerMayBeRunning(); }
  platform::ServiceRunState QueryTunnelServiceState() const { return tunnel_service_(); }

 private:
  broker::BrokerConnection& connection_;
  TunnelServiceQuery tunnel_service_;
};

}  // namespace kivovpn::client::vpn
