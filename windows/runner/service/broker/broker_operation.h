// The 27 operations a broker request can name, their exact method names, and which module
// (the broker itself, WireGuard or OpenVPN) receives them under which name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kivovpn::broker {

enum class BrokerOperation : uint8_t {
  kBrokerShutdown,
  kDiagnosticsCollectSnapshot,
  kWireGuardIsConnected,
  kOpenVpnIsConnected,
  kWireGuardIsNetworkProtectionActive,
  kOpenVpnIsNetworkProtectionActive,
  kWireGuardNetworkProtectionStatus,
  kOpenVpnNetworkProtectionStatus,
  kOpenVpnIsAvailable,
  kWireGuardResolveApiAddresses,
  kWireGuardReconnect,
  kOpenVpnReconnect,
  kWireGuardDisconnect,
  kOpenVpnDisconnect,
  kWireGuardSuspendForMigration,
  kOpenVpnSuspendForMigration,
  kWireGuardResetIdentity,
  kOpenVpnDeleteProfile,
  kWireGuardPrepareConnection,
  kOpenVpnPrepareConnection,
  kWireGuardGetOrCreatePublicKey,
  kWireGuardPrepareIdentityForAccount,
  kWireGuardRecreateIdentityForAccount,
  kOpenVpnGetOrCreateCsr,
  kOpenVpnRenewCsr,
  kWireGuardConnect,
  kOpenVpnImportAndConnect,
};

inline constexpr size_t kBrokerOperationCount = 27;

// The module an operation is handed to; kNone means the broker handles it itself.
enum class OperationProtocol : uint8_t { kNone, kWireGuard, kOpenVpn };

// Every operation, in declaration order.
std::span<const BrokerOperation, kBrokerOperationCount> AllBrokerOperations();

// The method name on the wire, e.g. "wireguard.connect".
std::string_view BrokerOperationName(BrokerOperation operation);

// The operation whose name equals `name` byte for byte; none for any other name.
std::optional<BrokerOperation> BrokerOperationFromName(std::string_view name);

// Whether the request carries an argument map (otherwise exactly a null).
bool TakesArguments(BrokerOperation operation);

// Whether the operation only reads the runtime's state (the snapshot, the connection and
// protection queries, OpenVPN's availability); every other one may change it.
bool IsReadOnly(BrokerOperation operation);

// The module that receives the operation, read from its name's prefix.
OperationProtocol ProtocolOf(BrokerOperation operation);

// "wireguard.", "openvpn." or "" for kNone.
std::string_view ProtocolPrefix(OperationProtocol protocol);

// The name the module receives: "connect" for "wireguard.connect"; the whole name for kNone.
std::string_view NameAfterProtocolPrefix(BrokerOperation operation);

}  // namespace kivovpn::broker
