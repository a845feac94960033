#include "windows/runner/client/vpn/vpn_runtime_probe.h"

#include <memory>
#include <string>
#include <utility>

namespace kivovpn::client::vpn {

TunnelServiceQuery SystemTunnelServiceQuery(platform::SystemPaths paths,
                                            const platform::Clock& clock,
                                            platform::Sleeper& sleeper) {
  // Only the query is asked of the control, so it needs no service program.
  return [control = std::make_shared<wireguard::TunnelServiceControl>(
              std::move(paths), std::string(), clock, sleeper)] { return control->Query(); };
}

}  // namespace kivovpn::client::vpn
