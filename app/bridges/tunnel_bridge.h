// What the WireGuard and OpenVPN wrappers share: the three protection switches every tunnel call
// carries, and the status and teardown calls both channels answer alike.
#pragma once

#include <QCoro/QCoroTask>
#include <string>

#include "app/bridges/network_protection_status.h"
#include "app/runtime/channel_client.h"

namespace kivovpn::app {

inline constexpr char kMissingNetworkStatus[] = "État réseau absent.";

class TunnelBridge {
 public:
  // The switches are held here and sent with the next prepareConnection or tunnel start.
  void ConfigureNetworkProtection(bool kill_switch, bool dns_protection, bool web_rtc_protection);

  QCoro::Task<> PrepareNetworkProtection();
  // Null counts as false.
  QCoro::Task<bool> Reconnect();
  QCoro::Task<> Disconnect();
  QCoro::Task<> SuspendForMigration();
  QCoro::Task<bool> IsConnected();
  QCoro::Task<bool> IsNetworkProtectionActive();
  // Null fails with a FormatError (kMissingNetworkStatus); a map that is not a valid status with
  // the status's own FormatError.
  QCoro::Task<app::NetworkProtectionStatus> NetworkProtectionStatus();

 protected:
  TunnelBridge(ChannelClient& client, std::string channel);
  ~TunnelBridge() = default;
  TunnelBridge(const TunnelBridge&) = delete;
  TunnelBridge& operator=(const TunnelBridge&) = delete;

  QCoro::Task<codec::TypedValue> Call(std::string method,
                                      std::optional<codec::TypedValue> arguments = {});
  // The three switches under their channel names, added to `arguments`.
  void AddProtection(codec::TypedValueMap& arguments) const;

 private:
  ChannelClient& client_;
  const std::string channel_;
  bool kill_switch_ = true;
  bool dns_protection_ = true;
  bool web_rtc_protection_ = true;
};

}  // namespace kivovpn::app
