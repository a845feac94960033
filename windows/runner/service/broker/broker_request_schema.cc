/*
 * Maps each broker operation to the table of arguments its request may carry. Operations with the
 * same argument shape share one table, and an operation without arguments gets an empty span. The
 * tables are constexpr arrays with static storage, so a returned span stays valid for the life of
 * the process.
 */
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
    default:
      // The operations that take no arguments (TakesArguments): their request is exactly a null.
      return {};
  }
}

}  // namespace kivovpn::broker
