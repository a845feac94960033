/*
 * Turns OpenVPN requests into method calls on their channel and checks what comes back. The base
 * class supplies the call itself and the protection switches. Both certificate request methods
 * share one path that differs by method name alone, and a connection sends the whole activation as
 * one argument map.
 */
#include "app/bridges/openvpn_bridge.h"

#include "app/bridges/channel_answer.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

using codec::TypedValue;
using codec::TypedValueMap;

OpenVpnBridge::OpenVpnBridge(ChannelClient& client) : TunnelBridge(client, kOpenVpnChannel) {}

QCoro::Task<bool> OpenVpnBridge::IsAvailable() {
  co_return BooleanAnswer(co_await Call("isAvailable"), "isAvailable");
}

// The parameters are taken by value so that they live in the coroutine while it waits; the method
// name is needed again after the answer, for the type error's text.
QCoro::Task<std::string> OpenVpnBridge::CertificateRequest(std::string method,
                                                           std::string account_id,
                                                           std::string device_id) {
  TypedValueMap arguments{{"accountId", std::move(account_id)},
                          {"deviceId", std::move(device_id)}};
  const TypedValue answer = co_await Call(method, TypedValue(std::move(arguments)));
  const std::optional<std::string> pem = OptionalTextAnswer(answer, method);
  // A null answer means no request exists, so the caller gets a failure and not an empty text.
  if (!pem) throw StateError(kMissingCsr);
  co_return *pem;
}

QCoro::Task<std::string> OpenVpnBridge::GetOrCreateCsr(std::string account_id,
                                                       std::string device_id) {
  return CertificateRequest("getOrCreateCsr", std::move(account_id), std::move(device_id));
}

QCoro::Task<std::string> OpenVpnBridge::RenewCsr(std::string account_id, std::string device_id) {
  return CertificateRequest("renewCsr", std::move(account_id), std::move(device_id));
}

QCoro::Task<> OpenVpnBridge::DeleteProfile() { co_await Call("deleteProfile"); }

QCoro::Task<> OpenVpnBridge::ImportAndConnect(OpenVpnActivation activation) {
  // Refers into the activation, which the coroutine owns by value.
  const platform::SecretBytes& client_key = activation.tls_crypt_v2_client_key;
  // The typed value wipes its copy of the key when it lets it go.
  TypedValueMap arguments{
      {"certificatePem", activation.certificate_pem},
      {"caCertificatePem", activation.ca_certificate_pem},
      {"tlsCryptV2ClientKey", std::string(client_key.begin(), client_key.end())},
      {"endpoint", activation.endpoint},
      {"dns", TextListArgument(activation.dns)},
      {"address", activation.address},
      {"addresses", TextListArgument(activation.EffectiveAddresses())},
      {"allowedIps", TextListArgument(activation.allowed_ips)},
      {"ipv6Enabled", Ipv6Enabled(activation.ip_families)},
      {"serverName", activation.server_name},
      {"remoteCertTlsServer", activation.remote_cert_tls_server},
      {"ciphers", TextListArgument(activation.ciphers)},
  };
  // Adds this bridge's switches to the map, so it must run before the map is moved into the call.
  AddProtection(arguments);
  co_await Call("importAndConnect", TypedValue(std::move(arguments)));
}

}  // namespace kivovpn::app
