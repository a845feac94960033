/*
 * Checks that operations, their names and their protocol modules map to each other consistently,
 * and that the schema lookup agrees with TakesArguments. One test walks the whole list of
 * operations, one pins concrete examples, and one tries names that are close to real ones but must
 * not be found.
 */
#include "windows/runner/service/broker/broker_operation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "windows/runner/service/broker/broker_request_schema.h"

namespace kivovpn::broker {
namespace {

// Names map back to their operation, and each name splits into its module's prefix and the name
// the module receives; the schema has a table exactly for the operations with arguments.
TEST(BrokerOperation, NamesRoundTripAndSplitIntoModuleAndName) {
  std::set<std::string_view> names;
  size_t without_arguments = 0;
  for (BrokerOperation operation : AllBrokerOperations()) {
    const std::string_view name = BrokerOperationName(operation);
    // A failed insert means that two operations share a name, which would make the lookup by name
    // ambiguous.
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(BrokerOperationFromName(name), operation) << name;
    EXPECT_EQ(std::string(ProtocolPrefix(ProtocolOf(operation))) +
                  std::string(NameAfterProtocolPrefix(operation)),
              name);
    // The validator picks its path by TakesArguments and then checks against this table, so with
    // an empty table an operation with arguments could receive nothing but an empty map.
    EXPECT_EQ(TakesArguments(operation), !BrokerRequestSchema(operation).empty()) << name;
    if (!TakesArguments(operation)) ++without_arguments;
  }
  EXPECT_EQ(without_arguments, 18u);
}

TEST(BrokerOperation, ModulesAndTheirNames) {
  EXPECT_EQ(ProtocolOf(BrokerOperation::kWireGuardConnect), OperationProtocol::kWireGuard);
  EXPECT_EQ(NameAfterProtocolPrefix(BrokerOperation::kWireGuardConnect), "connect");
  EXPECT_EQ(ProtocolOf(BrokerOperation::kOpenVpnImportAndConnect), OperationProtocol::kOpenVpn);
  EXPECT_EQ(NameAfterProtocolPrefix(BrokerOperation::kOpenVpnImportAndConnect), "importAndConnect");
  EXPECT_EQ(ProtocolOf(BrokerOperation::kDiagnosticsCollectSnapshot), OperationProtocol::kNone);
  // An operation without a protocol has no prefix to remove and keeps its full name, dot included.
  EXPECT_EQ(NameAfterProtocolPrefix(BrokerOperation::kDiagnosticsCollectSnapshot),
            "diagnostics.collectSnapshot");
}

TEST(BrokerOperation, OtherNamesAreUnknown) {
  // These differ from real names by case, by a trailing space, by stopping after the prefix, or by
  // joining one module's prefix to the other's operation.
  for (std::string_view name : {"", "broker.Shutdown", "broker.shutdown ", "wireguard.",
                                "openvpn.connect"}) {
    EXPECT_FALSE(BrokerOperationFromName(name).has_value()) << name;
  }
  // The explicit length of 18 keeps the final NUL in the view: 17 characters of the name plus one.
  // A lookup that stopped at the NUL would wrongly match.
  EXPECT_FALSE(BrokerOperationFromName(std::string_view("wireguard.connect\0", 18)).has_value());
}

}  // namespace
}  // namespace kivovpn::broker
