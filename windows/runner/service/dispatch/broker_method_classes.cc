/*
 * Both answers first resolve the name to a BrokerOperation, so a name that resolves to nothing is
 * neither read-only nor owner-releasing.
 */
#include "windows/runner/service/dispatch/broker_method_classes.h"

#include <optional>

#include "windows/runner/service/broker/broker_operation.h"

namespace kivovpn::dispatch {

using broker::BrokerOperation;

bool IsReadOnlyBrokerMethod(std::string_view method) {
  const std::optional<BrokerOperation> operation = broker::BrokerOperationFromName(method);
  return operation && broker::IsReadOnly(*operation);
}

bool IsOwnershipReleasingMethod(std::string_view method, bool owner_was_set) {
  const std::optional<BrokerOperation> operation = broker::BrokerOperationFromName(method);
  if (!operation) return false;
  // An operation that is not listed falls to the default and keeps the owner, as connect does; a
  // new operation that should give the runtime up has to be added here.
  switch (*operation) {
    case BrokerOperation::kWireGuardDisconnect:
    case BrokerOperation::kOpenVpnDisconnect:
    case BrokerOperation::kWireGuardResetIdentity:
    case BrokerOperation::kOpenVpnDeleteProfile:
      return true;
    // These claim the runtime only for the length of the request when nobody held it.
    case BrokerOperation::kWireGuardPrepareIdentityForAccount:
    case BrokerOperation::kWireGuardRecreateIdentityForAccount:
    case BrokerOperation::kWireGuardGetOrCreatePublicKey:
    case BrokerOperation::kOpenVpnGetOrCreateCsr:
    case BrokerOperation::kOpenVpnRenewCsr:
    case BrokerOperation::kWireGuardReconnect:
    case BrokerOperation::kOpenVpnReconnect:
      // With no earlier owner, wireguard.reconnect gives true and its claim can be dropped; with
      // an owner already set it gives false and that owner stays.
      return !owner_was_set;
    default:
      return false;
  }
}

}  // namespace kivovpn::dispatch
