#include "windows/runner/service/host/protected_serving_runtime.h"

#include <optional>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process_injection.h"

namespace kivovpn::host {

bool ProtectedServingRuntime::RecoverPersisted(std::string& owner) {
  return protection_.RecoverPersisted(&owner);
}

bool ProtectedServingRuntime::BringRuntimeIdle() {
  // No snapshot of the runtime before, or during, the teardown is served after it.
  snapshot_.InvalidateSnapshot();
  // The protection goes back to its prepared phase first: the tunnels' own disconnects must not
  // take it away, so they keep the filters.
  if (!protection_.RevertToPrepared()) return false;
  const bool wireguard_down = wireguard_.DisconnectKeepingProtection();
  const bool openvpn_down = openvpn_.DisconnectKeepingProtection();
  // The tunnel service goes only once the tunnel it ran was taken down in order.
  if (wireguard_down) wireguard_.ResetWireGuardRuntime();
  snapshot_.InvalidateSnapshot();
  return wireguard_down && openvpn_down;
}

bool ProtectedServingRuntime::SetClientApplication(const std::filesystem::path& image) {
  return protection_.SetClientApplication(image.string());
}

ProtectedServingRuntime::~ProtectedServingRuntime() {
  ReleaseClientProcess();
  if (client_group_) client_group_->Remove();
}

bool ProtectedServingRuntime::AdmitClientProcess(const platform::ProcessRef& client,
                                                 platform::ProcessRef::AliveCheck check) {
  if (client_group_ && client_member_ == client.Identity() &&
      client_group_->Contains(client, check)) {
    return true;
  }
  // Another client takes the place of the one before: the permit names the group, not them.
  client_member_.reset();
  // The permit is for the signed program's own code: not for one whose loader was told to load
  // other code at its start, nor for one another process traces.
  std::optional<platform::CodeInjection> injection;
  uint32_t error = platform::InspectProcessInjection(client.Identity().pid, injection);
  if (error != platform::kErrorSuccess || injection) {
    ReleaseClientProcess();
    return false;
  }
  if (!client_group_) client_group_ = platform::ProgramGroup::Open(client_group_name_, error);
  if (!client_group_ || client_group_->Vacate() != platform::kErrorSuccess ||
      client_group_->Admit(client) != platform::kErrorSuccess) {
    ReleaseClientProcess();
    return false;
  }
  client_member_ = client.Identity();
  protection_.SetClientGroup(client_group_->match());
  return true;
}

void ProtectedServingRuntime::ReleaseClientProcess() {
  protection_.ClearClientGroup();
  client_member_.reset();
  // Whatever the client started without its launcher leaves with it.
  if (client_group_) client_group_->Vacate();
}

bool ProtectedServingRuntime::IsActive(dispatch::TunnelProtocol protocol) {
  return protection_.IsActive(protocol == dispatch::TunnelProtocol::kOpenVpn
                                  ? protection::VpnProtocol::kOpenVpn
                                  : protection::VpnProtocol::kWireGuard);
}

}  // namespace kivovpn::host
