/*
 * Turns tunnel operations into method calls on one channel, whose name is fixed at construction,
 * and checks the type of what comes back. Each operation goes through Call(); the protection
 * switches are only stored when configured and are merged into a call's arguments by
 * AddProtection(). Failures of the call itself are not caught here and reach whoever awaits the
 * task.
 */
#include "app/bridges/tunnel_bridge.h"

#include "app/bridges/channel_answer.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

using codec::TypedValue;
using codec::TypedValueMap;

TunnelBridge::TunnelBridge(ChannelClient& client, std::string channel)
    : client_(client), channel_(std::move(channel)) {}

void TunnelBridge::ConfigureNetworkProtection(bool kill_switch, bool dns_protection,
                                              bool web_rtc_protection) {
  kill_switch_ = kill_switch;
  dns_protection_ = dns_protection;
  web_rtc_protection_ = web_rtc_protection;
}

// Existing entries are overwritten, so the switches held here win over any the caller had put
// under the same names.
void TunnelBridge::AddProtection(TypedValueMap& arguments) const {
  arguments.insert_or_assign("killSwitch", kill_switch_);
  arguments.insert_or_assign("dnsProtection", dns_protection_);
  arguments.insert_or_assign("webRtcProtection", web_rtc_protection_);
}

QCoro::Task<TypedValue> TunnelBridge::Call(std::string method,
                                           std::optional<TypedValue> arguments) {
  return client_.Invoke(channel_, std::move(method), std::move(arguments));
}

QCoro::Task<> TunnelBridge::PrepareNetworkProtection() {
  TypedValueMap arguments;
  AddProtection(arguments);
  co_await Call("prepareConnection", TypedValue(std::move(arguments)));
}

QCoro::Task<bool> TunnelBridge::Reconnect() {
  co_return BooleanAnswer(co_await Call("reconnect"), "reconnect");
}

QCoro::Task<> TunnelBridge::Disconnect() { co_await Call("disconnect"); }

QCoro::Task<> TunnelBridge::SuspendForMigration() { co_await Call("suspendForMigration"); }

QCoro::Task<bool> TunnelBridge::IsConnected() {
  co_return BooleanAnswer(co_await Call("isConnected"), "isConnected");
}

QCoro::Task<bool> TunnelBridge::IsNetworkProtectionActive() {
  co_return BooleanAnswer(co_await Call("isNetworkProtectionActive"), "isNetworkProtectionActive");
}

QCoro::Task<app::NetworkProtectionStatus> TunnelBridge::NetworkProtectionStatus() {
  // The answer needs a name of its own: map points into it, and a temporary would be gone before
  // FromMap reads it.
  const TypedValue answer = co_await Call("networkProtectionStatus");
  const TypedValueMap* map = OptionalMapAnswer(answer, "networkProtectionStatus");
  if (map == nullptr) throw FormatError(kMissingNetworkStatus);
  co_return app::NetworkProtectionStatus::FromMap(*map);
}

}  // namespace kivovpn::app
