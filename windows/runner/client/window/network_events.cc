/*
 * Filters interface changes down to those that leave a link up and posts a window message for
 * each.
 */
#include "windows/runner/client/window/network_events.h"

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/link_state.h"

namespace kivovpn::client {

bool IsNetworkAvailableChange(const platform::NetworkChange& change) {
  if (change.kind == platform::NetworkChangeKind::kDeleteInstance) return false;
  bool up = false;
  // A link state that cannot be read counts as not available, so no message is posted for it.
  return platform::ReadLinkOperationallyUp(change.interface_index, up) ==
             platform::kErrorSuccess &&
         up;
}

std::unique_ptr<platform::NetworkChangeNotification> StartNetworkAvailableNotification(
    std::shared_ptr<WindowMessageTarget> target) {
  // Start requires it, but the code is not passed on; callers see only an empty pointer.
  uint32_t error = platform::kErrorSuccess;
  // The callback shares ownership of the target, keeping it alive for as long as the callback
  // exists.
  return platform::NetworkChangeNotification::Start(
      std::nullopt,
      [target = std::move(target)](const platform::NetworkChange& change) {
        if (IsNetworkAvailableChange(change)) target->Post(kNetworkAvailableMessage);
      },
      error);
}

}  // namespace kivovpn::client
