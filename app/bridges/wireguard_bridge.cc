/*
 * Turns each WireGuard operation into one named method call on the channel, and the reply, where
 * there is one to read, into a typed result. The account methods send a single-entry map, while
 * Connect sends the whole tunnel configuration with the protections added. No exception is caught
 * here, so a failed call reaches whoever awaits the task.
 */
#include "app/bridges/wireguard_bridge.h"

#include "app/bridges/channel_answer.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

using codec::TypedValue;
using codec::TypedValueMap;

namespace {

// Account "a1" becomes the map {"accountId": "a1"}.
TypedValue AccountArgument(std::string account_id) {
  return TypedValueMap{{"accountId", std::move(account_id)}};
}

}  // namespace

WireGuardBridge::WireGuardBridge(ChannelClient& client) : TunnelBridge(client, kWireGuardChannel) {}

QCoro::Task<std::string> WireGuardBridge::GetOrCreatePublicKey(std::string account_id) {
  const std::optional<std::string> key = OptionalTextAnswer(
      co_await Call("getOrCreatePublicKey", AccountArgument(std::move(account_id))),
      "getOrCreatePublicKey");
  if (!key) throw StateError(kMissingPublicKey);
  co_return *key;
}

QCoro::Task<> WireGuardBridge::PrepareIdentityForAccount(std::string account_id) {
  co_await Call("prepareIdentityForAccount", AccountArgument(std::move(account_id)));
}

QCoro::Task<> WireGuardBridge::RecreateIdentityForAccount(std::string account_id) {
  co_await Call("recreateIdentityForAccount", AccountArgument(std::move(account_id)));
}

QCoro::Task<> WireGuardBridge::ResetIdentity() { co_await Call("resetIdentity"); }

QCoro::Task<> WireGuardBridge::Connect(DeviceConfiguration configuration) {
  TypedValueMap arguments{
      {"deviceId", configuration.device_id},
      {"address", configuration.address},
      {"addresses", TextListArgument(configuration.EffectiveAddresses())},
      {"dns", TextListArgument(configuration.dns)},
      {"serverPublicKey", configuration.server_public_key},
      {"endpoint", configuration.endpoint},
      {"allowedIps", TextListArgument(configuration.allowed_ips)},
  };
  // Has to come before the map is moved into the call below; entries added later would not be
  // sent.
  AddProtection(arguments);
  co_await Call("connect", TypedValue(std::move(arguments)));
}

QCoro::Task<std::vector<std::string>> WireGuardBridge::ResolveApiAddresses() {
  std::optional<std::vector<std::string>> addresses =
      OptionalTextListAnswer(co_await Call("resolveApiAddresses"), "resolveApiAddresses");
  // Tests the optional and not the list's size, so an empty list is returned as a valid answer.
  if (!addresses) throw FormatError(kUnknownResolverState);
  // Dereferencing gives an lvalue, so without the move the whole vector would be copied.
  co_return std::move(*addresses);
}

}  // namespace kivovpn::app
