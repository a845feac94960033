// The module's side of the channel "com.kivovpn/windows_wireguard": the WireGuard tunnel, the
// account's WireGuard identity, the protections and the account service's addresses. Each call
// builds one method's arguments and reads its answer; nothing is retried here.
#pragma once

#include <string>
#include <vector>

#include "app/bridges/tunnel_bridge.h"
#include "app/model/models.h"

namespace kivovpn::app {

inline constexpr char kWireGuardChannel[] = "com.kivovpn/windows_wireguard";
inline constexpr char kMissingPublicKey[] = "Clé publique WireGuard indisponible.";
inline constexpr char kUnknownResolverState[] = "État du résolveur VPN inconnu.";

class WireGuardBridge final : public TunnelBridge {
 public:
  explicit WireGuardBridge(ChannelClient& client);

  // Null fails with a StateError (kMissingPublicKey).
  QCoro::Task<std::string> GetOrCreatePublicKey(std::string account_id);
  QCoro::Task<> PrepareIdentityForAccount(std::string account_id);
  QCoro::Task<> RecreateIdentityForAccount(std::string account_id);
  QCoro::Task<> ResetIdentity();
  // The configuration's effective addresses and this bridge's switches go with it.
  QCoro::Task<> Connect(DeviceConfiguration configuration);
  // Null fails with a FormatError (kUnknownResolverState); empty means "use the system's".
  QCoro::Task<std::vector<std::string>> ResolveApiAddresses();
};

}  // namespace kivovpn::app
