// The module's side of the channel "com.kivovpn/windows_openvpn": whether OpenVPN can be used, the
// certificate request of this computer's OpenVPN identity, the profile, the tunnel and the
// protections. Each call builds one method's arguments and reads its answer; nothing is retried.
#pragma once

#include <string>

#include "app/bridges/tunnel_bridge.h"
#include "app/model/models.h"

namespace kivovpn::app {

inline constexpr char kOpenVpnChannel[] = "com.kivovpn/windows_openvpn";
inline constexpr char kMissingCsr[] = "CSR OpenVPN indisponible.";

class OpenVpnBridge final : public TunnelBridge {
 public:
  explicit OpenVpnBridge(ChannelClient& client);

  QCoro::Task<bool> IsAvailable();
  // The request's PEM text; null fails with a StateError (kMissingCsr).
  QCoro::Task<std::string> GetOrCreateCsr(std::string account_id, std::string device_id);
  QCoro::Task<std::string> RenewCsr(std::string account_id, std::string device_id);
  QCoro::Task<> DeleteProfile();
  // The activation's fields, its effective addresses, whether it is dual-stack and this bridge's
  // switches go with it.
  QCoro::Task<> ImportAndConnect(OpenVpnActivation activation);

 private:
  QCoro::Task<std::string> CertificateRequest(std::string method, std::string account_id,
                                              std::string device_id);
};

}  // namespace kivovpn::app
