#include "windows/runner/client/window/network_events.h"

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client {

bool IsNetworkAvailableChange(const platform::NetworkChange& change,
                              platform::NetworkInterfaces& interfaces) {
  if (change.kind == platform::NetworkChangeKind::kDeleteInstance) return false;
  platform::IpInterfaceRow row;
  return interfaces.ReadIpInterface(change.family, change.interface_index, row) ==
             platform::kErrorSuccess &&
         row.connected;
}

std::unique_ptr<platform::NetworkChangeNotification> StartNetworkAvailableNotification(
    std::shared_ptr<WindowMessageTarget> target) {
  uint32_t error = platform::kErrorSuccess;
  // The connection is the notification thread's alone: the callback runs one call at a time.
  std::shared_ptr<platform::NetworkInterfaces> interfaces = platform::NetworkInterfaces::Open(error);
  if (!interfaces) return nullptr;
  return platform::NetworkChangeNotification::Start(
      std::nullopt,
      [target = std::move(target), interfaces](const platform::NetworkChange& change) {
        if (IsNetworkAvailableChange(change, *interfaces)) target->Post(kNetworkAvailableMessage);
      },
      error);
}

}  // namespace kivovpn::client
