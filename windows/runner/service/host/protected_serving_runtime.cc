#include "windows/runner/service/host/protected_serving_runtime.h"

namespace kivovpn::host {

bool ProtectedServingRuntime::RecoverPersisted(std::string& owner) {
  return protection_.RecoverPersisted(&owner);
}

bool ProtectedServingRuntime::BringRuntimeIdle() {
  // The protection goes back to its prepared phase first: the tunnels' own disconnects must not
  // take it away, so they keep the filters.
  if (!protection_.RevertToPrepared()) return false;
  return modules_.DisconnectTunnels(protection::RemoveMode::kKeepFilters);
}

bool ProtectedServingRuntime::SetClientApplication(const std::filesystem::path& image) {
  return protection_.SetClientApplication(image.string());
}

bool ProtectedServingRuntime::IsActive(dispatch::TunnelProtocol protocol) {
  return protection_.IsActive(protocol == dispatch::TunnelProtocol::kOpenVpn
                                  ? protection::VpnProtocol::kOpenVpn
                                  : protection::VpnProtocol::kWireGuard);
}

}  // namespace kivovpn::host
