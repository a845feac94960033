/*
 * Observes a tunnel interface that already exists, without creating or changing it. Open turns the
 * name into an index once and keeps both. After that ReadState asks the system afresh on each
 * call, and ReadDeviceState asks the WireGuard device over its control socket.
 */
#include "windows/runner/platform/network/tunnel_adapter.h"

#include <string_view>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/wireguard_device.h"

namespace kivovpn::platform {

std::unique_ptr<TunnelAdapter> TunnelAdapter::Open(const std::string& name, uint32_t& error) {
  if (!IsValidWireGuardInterfaceName(name)) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  const auto interfaces = NetworkInterfaces::Open(error);
  if (!interfaces) return nullptr;
  NetworkLink link;
  if ((error = interfaces->LinkByName(name, link))) return nullptr;
  return std::unique_ptr<TunnelAdapter>(new TunnelAdapter(name, link.index));
}

uint32_t TunnelAdapter::ReadState(TunnelAdapterState& state) const {
  uint32_t error = kErrorSuccess;
  const auto interfaces = NetworkInterfaces::Open(error);
  if (!interfaces) return error;
  NetworkLink link;
  // Looked up by index and then compared by name, so an interface made later is not mistaken for
  // this one unless it matches both.
  if ((error = interfaces->LinkByIndex(index_, link))) return error;
  if (link.name != name_) return kErrorNotFound;  // gone, its index taken by another
  state = link.administratively_up ? TunnelAdapterState::kUp : TunnelAdapterState::kDown;
  return kErrorSuccess;
}

uint32_t TunnelAdapter::ReadDeviceState(const std::filesystem::path& control_folder,
                                        WireGuardDeviceState& state) const {
  constexpr std::string_view kGet = "get=1\n\n";
  SecretBytes reply;
  if (const uint32_t error = ExchangeWithWireGuardDevice(
          control_folder, name_, SecretBytes(kGet.begin(), kGet.end()), reply)) {
    return error;
  }
  auto read = ReadWireGuardGetReply(reply);
  // The exchange worked but the text is not a well-formed reply, or it reports the device's own
  // refusal; `state` is left untouched.
  if (!read) return kErrorInvalidData;
  state = std::move(*read);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
