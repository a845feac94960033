// The argument shapes of the broker operations: for each operation that takes arguments, the keys
// it accepts with their kind, whether they are required and how large their values may be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "windows/runner/service/broker/broker_operation.h"

namespace kivovpn::broker {

enum class ArgumentKind : uint8_t { kString = 0, kBoolean = 1, kStringList = 2 };

// One accepted key. The byte limit applies to a string and to each element of a string list;
// limits a kind does not use are 0.
struct SchemaEntry {
  std::string_view key;
  ArgumentKind kind;
  bool required;
  uint32_t max_string_bytes;
  uint32_t max_list_items;
};

inline constexpr size_t kMaxSchemaEntries = 32;
inline constexpr size_t kMaxArgumentKeyBytes = 40;

namespace schema_detail {
constexpr SchemaEntry Boolean(std::string_view key, bool required) {
  return {key, ArgumentKind::kBoolean, required, 0, 0};
}
constexpr SchemaEntry String(std::string_view key, bool required, uint32_t max_bytes) {
  return {key, ArgumentKind::kString, required, max_bytes, 0};
}
constexpr SchemaEntry StringList(std::string_view key, bool required, uint32_t max_bytes,
                                 uint32_t max_items) {
  return {key, ArgumentKind::kStringList, required, max_bytes, max_items};
}
inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;
}  // namespace schema_detail

// wireguard.prepareConnection, openvpn.prepareConnection.
inline constexpr SchemaEntry kProtectionSwitchesSchema[] = {
    schema_detail::Boolean("killSwitch", schema_detail::kOptional),
    schema_detail::Boolean("dnsProtection", schema_detail::kOptional),
    schema_detail::Boolean("webRtcProtection", schema_detail::kOptional),
};

// wireguard.getOrCreatePublicKey, wireguard.prepareIdentityForAccount,
// wireguard.recreateIdentityForAccount.
inline constexpr SchemaEntry kAccountSchema[] = {
    schema_detail::String("accountId", schema_detail::kRequired, 128),
};

// openvpn.getOrCreateCsr, openvpn.renewCsr.
inline constexpr SchemaEntry kAccountAndDeviceSchema[] = {
    schema_detail::String("accountId", schema_detail::kRequired, 128),
    schema_detail::String("deviceId", schema_detail::kRequired, 128),
};

// wireguard.connect.
inline constexpr SchemaEntry kWireGuardTunnelSchema[] = {
    schema_detail::String("deviceId", schema_detail::kOptional, 128),
    schema_detail::String("address", schema_detail::kRequired, 128),
    schema_detail::StringList("addresses", schema_detail::kOptional, 128, 16),
    schema_detail::String("serverPublicKey", schema_detail::kRequired, 128),
    schema_detail::String("endpoint", schema_detail::kRequired, 512),
    schema_detail::StringList("dns", schema_detail::kRequired, 128, 16),
    schema_detail::StringList("allowedIps", schema_detail::kRequired, 128, 256),
    schema_detail::Boolean("killSwitch", schema_detail::kOptional),
    schema_detail::Boolean("dnsProtection", schema_detail::kOptional),
    schema_detail::Boolean("webRtcProtection", schema_detail::kOptional),
};

// openvpn.importAndConnect.
inline constexpr SchemaEntry kOpenVpnTunnelSchema[] = {
    schema_detail::String("certificatePem", schema_detail::kRequired, 131'072),
    schema_detail::String("caCertificatePem", schema_detail::kRequired, 262'144),
    schema_detail::String("tlsCryptV2ClientKey", schema_detail::kRequired, 65'536),
    schema_detail::String("endpoint", schema_detail::kRequired, 512),
    schema_detail::String("address", schema_detail::kRequired, 128),
    schema_detail::StringList("addresses", schema_detail::kOptional, 128, 16),
    schema_detail::StringList("allowedIps", schema_detail::kOptional, 128, 256),
    schema_detail::StringList("dns", schema_detail::kRequired, 128, 16),
    schema_detail::String("serverName", schema_detail::kRequired, 512),
    schema_detail::Boolean("remoteCertTlsServer", schema_detail::kRequired),
    schema_detail::StringList("ciphers", schema_detail::kRequired, 128, 16),
    schema_detail::Boolean("ipv6Enabled", schema_detail::kOptional),
    schema_detail::Boolean("killSwitch", schema_detail::kOptional),
    schema_detail::Boolean("dnsProtection", schema_detail::kOptional),
    schema_detail::Boolean("webRtcProtection", schema_detail::kOptional),
};

// The table of an operation; empty for the operations that take no arguments.
std::span<const SchemaEntry> BrokerRequestSchema(BrokerOperation operation);

// A table the validator can hold flags for, with keys it can read and no key twice.
constexpr bool IsWellFormedSchema(std::span<const SchemaEntry> table) {
  if (table.size() > kMaxSchemaEntries) return false;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].key.size() > kMaxArgumentKeyBytes) return false;
    for (size_t j = 0; j < i; ++j) {
      if (table[i].key == table[j].key) return false;
    }
  }
  return true;
}

static_assert(IsWellFormedSchema(kProtectionSwitchesSchema));
static_assert(IsWellFormedSchema(kAccountSchema));
static_assert(IsWellFormedSchema(kAccountAndDeviceSchema));
static_assert(IsWellFormedSchema(kWireGuardTunnelSchema));
static_assert(IsWellFormedSchema(kOpenVpnTunnelSchema));

}  // namespace kivovpn::broker
