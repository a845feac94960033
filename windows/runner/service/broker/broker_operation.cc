/*
 * Answers questions about a broker operation from one constexpr table, so an operation's name,
 * argument rule and access kind are stated in a single row. Text from a request becomes an enum
 * value through a search by name, and the other lookups then index the table directly with that
 * value. The receiving module isn't stored; it is worked out from the name's prefix, and the same
 * prefix is cut off to get the module's own method name. Everything here is constant data, so
 * calls need no order or locking.
 */
#include "windows/runner/service/broker/broker_operation.h"

#include <array>

namespace kivovpn::broker {
namespace {

enum class Access : bool { kChanges, kReadOnly };

struct OperationInfo {
  BrokerOperation operation;
  std::string_view name;
  bool takes_arguments;
  // A row that leaves this out counts as changing state, so a forgotten flag never makes an
  // operation read-only. The row for "wireguard.resolveApiAddresses" ends after false, and
  // IsReadOnly therefore returns false for it.
  Access access = Access::kChanges;
};

// Indexed by the enum value; the static_assert below keeps the two in step.
constexpr std::array<OperationInfo, kBrokerOperationCount> kOperations = {{
    {BrokerOperation::kBrokerShutdown, "broker.shutdown", false},
    {BrokerOperation::kDiagnosticsCollectSnapshot, "diagnostics.collectSnapshot", false,
     Access::kReadOnly},
    {BrokerOperation::kWireGuardIsConnected, "wireguard.isConnected", false, Access::kReadOnly},
    {BrokerOperation::kOpenVpnIsConnected, "openvpn.isConnected", false, Access::kReadOnly},
    {BrokerOperation::kWireGuardIsNetworkProtectionActive, "wireguard.isNetworkProtectionActive",
     false, Access::kReadOnly},
    {BrokerOperation::kOpenVpnIsNetworkProtectionActive, "openvpn.isNetworkProtectionActive", false,
     Access::kReadOnly},
    {BrokerOperation::kWireGuardNetworkProtectionStatus, "wireguard.networkProtectionStatus", false,
     Access::kReadOnly},
    {BrokerOperation::kOpenVpnNetworkProtectionStatus, "openvpn.networkProtectionStatus", false,
     Access::kReadOnly},
    {BrokerOperation::kOpenVpnIsAvailable, "openvpn.isAvailable", false, Access::kReadOnly},
    {BrokerOperation::kWireGuardResolveApiAddresses, "wireguard.resolveApiAddresses", false},
    {BrokerOperation::kWireGuardReconnect, "wireguard.reconnect", false},
    {BrokerOperation::kOpenVpnReconnect, "openvpn.reconnect", false},
    {BrokerOperation::kWireGuardDisconnect, "wireguard.disconnect", false},
    {BrokerOperation::kOpenVpnDisconnect, "openvpn.disconnect", false},
    {BrokerOperation::kWireGuardSuspendForMigration, "wireguard.suspendForMigration", false},
    {BrokerOperation::kOpenVpnSuspendForMigration, "openvpn.suspendForMigration", false},
    {BrokerOperation::kWireGuardResetIdentity, "wireguard.resetIdentity", false},
    {BrokerOperation::kOpenVpnDeleteProfile, "openvpn.deleteProfile", false},
    {BrokerOperation::kWireGuardPrepareConnection, "wireguard.prepareConnection", true},
    {BrokerOperation::kOpenVpnPrepareConnection, "openvpn.prepareConnection", true},
    {BrokerOperation::kWireGuardGetOrCreatePublicKey, "wireguard.getOrCreatePublicKey", true},
    {BrokerOperation::kWireGuardPrepareIdentityForAccount, "wireguard.prepareIdentityForAccount",
     true},
    {BrokerOperation::kWireGuardRecreateIdentityForAccount, "wireguard.recreateIdentityForAccount",
     true},
    {BrokerOperation::kOpenVpnGetOrCreateCsr, "openvpn.getOrCreateCsr", true},
    {BrokerOperation::kOpenVpnRenewCsr, "openvpn.renewCsr", true},
    {BrokerOperation::kWireGuardConnect, "wireguard.connect", true},
    {BrokerOperation::kOpenVpnImportAndConnect, "openvpn.importAndConnect", true},
}};

// Compares each row's position with its enum value at compile time, because InfoOf relies on the
// two being equal. If the last row were missing, the array would fill index 26 with operation 0
// and the build would stop. A new operation needs its row at the enumerator's position and a
// higher kBrokerOperationCount.
constexpr bool TableMatchesEnum() {
  for (size_t i = 0; i < kOperations.size(); ++i) {
    if (static_cast<size_t>(kOperations[i].operation) != i) return false;
  }
  return true;
}
static_assert(TableMatchesEnum());

constexpr std::array<BrokerOperation, kBrokerOperationCount> MakeAllOperations() {
  std::array<BrokerOperation, kBrokerOperationCount> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = kOperations[i].operation;
  return all;
}
// Has static storage, so the span from AllBrokerOperations stays valid for the whole run.
constexpr std::array<BrokerOperation, kBrokerOperationCount> kAllOperations = MakeAllOperations();

constexpr std::string_view kWireGuardPrefix = "wireguard.";
constexpr std::string_view kOpenVpnPrefix = "openvpn.";

// The index isn't range-checked: the operation must be a declared enumerator, 0 to 26, not an
// arbitrary number cast to the enum.
const OperationInfo& InfoOf(BrokerOperation operation) {
  return kOperations[static_cast<size_t>(operation)];
}

}  // namespace

std::span<const BrokerOperation, kBrokerOperationCount> AllBrokerOperations() {
  return kAllOperations;
}

std::string_view BrokerOperationName(BrokerOperation operation) { return InfoOf(operation).name; }

// Case matters and nothing is trimmed, so "WireGuard.connect" finds no row. An empty name matches
// none either, since every row has a name.
std::optional<BrokerOperation> BrokerOperationFromName(std::string_view name) {
  for (const OperationInfo& info : kOperations) {
    if (info.name == name) return info.operation;
  }
  return std::nullopt;
}

bool TakesArguments(BrokerOperation operation) { return InfoOf(operation).takes_arguments; }

bool IsReadOnly(BrokerOperation operation) {
  return InfoOf(operation).access == Access::kReadOnly;
}

OperationProtocol ProtocolOf(BrokerOperation operation) {
  const std::string_view name = InfoOf(operation).name;
  // The prefix includes the dot, so only the whole first part of a name counts. "broker.shutdown"
  // and "diagnostics.collectSnapshot" match neither prefix and fall through to kNone.
  if (name.starts_with(kWireGuardPrefix)) return OperationProtocol::kWireGuard;
  if (name.starts_with(kOpenVpnPrefix)) return OperationProtocol::kOpenVpn;
  return OperationProtocol::kNone;
}

std::string_view ProtocolPrefix(OperationProtocol protocol) {
  switch (protocol) {
    case OperationProtocol::kWireGuard:
      return kWireGuardPrefix;
    case OperationProtocol::kOpenVpn:
      return kOpenVpnPrefix;
    case OperationProtocol::kNone:
      break;
  }
  // The empty view has size 0, which lets NameAfterProtocolPrefix keep the whole name without a
  // special case.
  return {};
}

std::string_view NameAfterProtocolPrefix(BrokerOperation operation) {
  // For "wireguard.connect" the prefix is 10 characters long, leaving "connect". The offset can't
  // pass the end of the name, because ProtocolOf picked the prefix by finding it there. The result
  // points into the table's string literal, so it needs no copy to outlive the call.
  return InfoOf(operation).name.substr(ProtocolPrefix(ProtocolOf(operation)).size());
}

}  // namespace kivovpn::broker
