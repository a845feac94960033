/*
 * Builds a callable that asks the service manager for the tunnel service's state anew each time it
 * is invoked.
 */
#include "windows/runner/client/vpn/vpn_runtime_probe.h"

#include <utility>

#include "windows/runner/common/runtime/service_names.h"

namespace kivovpn::client::vpn {

TunnelServiceQuery SystemTunnelServiceQuery(platform::SystemPaths paths,
                                            const platform::Clock& clock,
                                            platform::Sleeper& sleeper) {
  // The closure owns its paths but holds clock and sleeper by reference, so both must outlive it.
  return [paths = std::move(paths), &clock, &sleeper] {
    return platform::QueryServiceRunState(paths, runtime::kTunnelServiceName, clock, sleeper);
  };
}

}  // namespace kivovpn::client::vpn
