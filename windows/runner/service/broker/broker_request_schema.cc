#include "windows/runner/service/broker/broker_request_schema.h"

namespace kivovpn::broker {

std::span<const SchemaEntry> BrokerRequestSchema(BrokerOperation operation) {
  switch (operation) {
    case BrokerOperation::kWireGuardPrepareConnection:
    case BrokerOperation::kOpenVpnPrepareConnection:
      return kProtectionSwitchesSchema;
    case BrokerOperation::kWireGuardGetOrCreatePublicKey:
    case BrokerOperation::kWireGuardPrepareIdentityForAccount:
    case BrokerOperation::kWireGuardRecreateIdentityForAccount:
      return kAccountSchema;
    case BrokerOperation::kOpenVpnGetOrCreateCsr:
    case BrokerOperation::kOpenVpnRenewCsr:
      return kAccountAndDeviceSchema;
    case BrokerOperation::kWireGuardConnect:
      return kWireGuardTunnelSchema;
    case BrokerOperation::kOpenVpnImportAndConnect:
      return kOpenVpnTunnelSchema;
    case BrokerOperation::kBrokerShutdown:
    case BrokerOperation::kDiagnosticsCollectSnapshot:
    case BrokerOperation::kWireGuardIsConnected:
    case BrokerOperation::kOpenVpnIsConnected:
    case BrokerOperation::kWireGuardIsNetworkProtectionActive:
    case BrokerOperation::kOpenVpnIsNetworkProtectionActive:
    case BrokerOperation::kWireGuardNetworkProtectionStatus:
    case BrokerOperation::kOpenVpnNetworkProtectionStatus:
    case BrokerOperation::kWireGuardResolveApiAddresses:
    case BrokerOperation::kWireGuardReconnect:
    case BrokerOperation::kOpenVpnReconnect:
    case BrokerOperation::kWireGuardDisconnect:
    case BrokerOperation::kOpenVpnDisconnect:
    case BrokerOperation::kWireGuardSuspendForMigration:
    case BrokerOperation::kOpenVpnSuspendForMigration:
    case BrokerOperation::kWireGuardResetIdentity:
    case BrokerOperation::kOpenVpnDeleteProfile:
      break;
  }
  return {};
}

}  // namespace kivovpn::broker
