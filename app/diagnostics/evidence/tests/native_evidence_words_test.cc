// The word sets a native event is cleaned with are the native log reader's tables; held here
// against the lists the reader and the application agree on, so a change on either side shows.
#include "app/diagnostics/evidence/native_evidence_words.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/evidence/tests/numeric_native_keys.h"
#include "app/runtime/diagnostic_codes.h"
#include "windows/runner/common/diagnostic_words/attempt_log_fields.h"
#include "windows/runner/common/diagnostic_words/network_command_kind.h"

namespace kivovpn::app {
namespace {

// Compares the word lookups used for cleaning native events with lists written out here and with
// the tables of the native side. Where the native table can be read, the test checks that both
// hold the same words, then passes each word through its lookup. Near misses follow, such as
// another case, a cut word or a word from a neighbouring set, so a lookup that is too loose fails
// as well. A new word on the native side therefore has to be added here too.
const std::vector<std::string_view> kStages = {"starting",        "adapter_open", "peer_ready",
                                               "packet_received", "tls_active",   "assign_ip",
                                               "add_routes",      "connected"};

// Compared as a set with the names the network layer gives its command kinds, so the order here is
// free, but a missing or surplus name fails the test.
const std::vector<std::string_view> kNetworkSteps = {"none",
                                                     "unknown",
                                                     "command_other",
                                                     "command_route_add",
                                                     "command_route_delete",
                                                     "command_address_set",
                                                     "command_address_delete",
                                                     "command_interface",
                                                     "command_dns_set",
                                                     "command_dns_add",
                                                     "command_dns_delete",
                                                     "command_dns_flush",
                                                     "route_lookup",
                                                     "route_create",
                                                     "route_remove",
                                                     "setup_actions",
                                                     "postcondition_adapter",
                                                     "postcondition_address",
                                                     "postcondition_route",
                                                     "postcondition_dns",
                                                     "postcondition_read_adapter",
                                                     "postcondition_read_routes",
                                                     "postcondition_read_nrpt",
                                                     "dns_manager_open",
                                                     "dns_service_open",
                                                     "dns_notify",
                                                     "dns_gpo_notify"};

// Upper case throughout, as the lookup expects them. The two lower-case words also allowed as a
// last event, none and unknown, are left out and tested separately.
const std::vector<std::string_view> kOpenVpnStates = {
    "RESOLVE",          "WAIT",
    "WAIT_PROXY",       "CONNECTING",
    "GET_CONFIG",       "ASSIGN_IP",
    "ADD_ROUTES",       "CONNECTED",
    "RECONNECTING",     "AUTH_PENDING",
    "DISCONNECTED",     "PAUSE",
    "RESUME",           "TRANSPORT_ERROR",
    "TUN_ERROR",        "AUTH_FAILED",
    "CERT_VERIFY_FAIL", "TLS_ALERT_HANDSHAKE_FAILURE",
    "TUN_SETUP_FAILED", "CONNECTION_TIMEOUT",
    "CLIENT_SETUP"};

const std::vector<std::string_view> kBrokerEvents = {
    "broker_ready",         "client_connected",       "request_read",       "client_authenticated",
    "request_decoded",      "wireguard_dispatch",     "wireguard_complete", "openvpn_dispatch",
    "openvpn_complete",     "response_acknowledged",  "shutdown_pending",   "shutdown_unconfirmed",
    "shutdown_complete",    "service_install_failed", "connection_failed",  "request_write_failed",
    "response_unavailable", "response_ack_failed"};

// Only the first half of an event name. The test joins each with an outcome, so "connect" and
// "failed" give "connect_failed"; the mixed case of the longer names has to match exactly.
const std::vector<std::string_view> kOperations = {"connect",
                                                   "prepareConnection",
                                                   "disconnect",
                                                   "prepareIdentityForAccount",
                                                   "recreateIdentityForAccount",
                                                   "resetIdentity",
                                                   "importAndConnect",
                                                   "suspendForMigration"};

TEST(NativeEvidenceWords, CodeWordsAreTheKnownCodesAndTenExtras) {
  for (const std::string_view code : KnownDiagnosticCodes()) EXPECT_TRUE(IsNativeCodeWord(code));
  // A set drops duplicates, so a size of 10 proves that the extras are ten different words and not
  // merely ten entries.
  const std::set<std::string_view> extras(kNativeCodeExtras.begin(), kNativeCodeExtras.end());
  EXPECT_EQ(extras.size(), 10u);
  for (const std::string_view extra : kNativeCodeExtras)
    EXPECT_TRUE(IsNativeCodeWord(extra)) << extra;
  // Words that must stay refused. The last two carry a capital letter and a trailing space.
  for (const std::string_view word : {"tunnel_failed", "other_error", "Other", "none "}) {
    EXPECT_FALSE(IsNativeCodeWord(word)) << word;
  }
}

TEST(NativeEvidenceWords, NumericKeysAndStagesAreTheReadersOwn) {
  // Turned into sets because only membership matters for the numbers. Equality works both ways: a
  // field added to the reader fails here until the shared key list has it, and so does a key the
  // reader does not know.
  EXPECT_EQ(std::set<std::string_view>(testing::kNumericNativeKeys.begin(),
                                       testing::kNumericNativeKeys.end()),
            std::set<std::string_view>(attempt_log::kNumericFields.begin(),
                                       attempt_log::kNumericFields.end()));
  for (const std::string_view key : testing::kNumericNativeKeys)
    EXPECT_TRUE(IsNativeNumericKey(key)) << key;
  // The words code and stage are members of an event but not numeric ones, and "tx_byte" is the
  // real key "tx_bytes" without its last letter, so a match on a prefix would show.
  for (const std::string_view key : {"worker_exception", "code", "stage", "tx_byte"}) {
    EXPECT_FALSE(IsNativeNumericKey(key)) << key;
  }
  // Compared as vectors, so unlike the numeric keys the stages must also stand in the same order.
  EXPECT_EQ(std::vector<std::string_view>(attempt_log::kEngineStageWords.begin(),
                                          attempt_log::kEngineStageWords.end()),
            kStages);
  for (const std::string_view stage : kStages) EXPECT_TRUE(IsNativeStageWord(stage)) << stage;
  // These belong to other members: "unknown" and "CONNECTED" are good last events but not stages,
  // for which only the lower-case "connected" is right.
  for (const std::string_view stage : {"unknown", "CONNECTED", "handshake"}) {
    EXPECT_FALSE(IsNativeStageWord(stage)) << stage;
  }
}

TEST(NativeEvidenceWords, NetworkStepsAreTheNetworkLayersNames) {
  // Seeded by hand because the list above contains this word; the equality then holds whether or
  // not a command kind also yields it.
  std::set<std::string_view> named = {"unknown"};
  // Walks the kinds from 0 to one below the count, so a kind added to the network layer with a new
  // name is picked up without touching the loop, and fails the comparison until the list has it.
  for (uint32_t kind = 0; kind < network::kNetworkCommandKindCount; ++kind) {
    named.insert(network::NetworkCommandName(kind));
  }
  EXPECT_EQ(named, std::set<std::string_view>(kNetworkSteps.begin(), kNetworkSteps.end()));
  for (const std::string_view step : kNetworkSteps) EXPECT_TRUE(IsNativeNetworkStep(step)) << step;
  // Each is close to a real step: "route_remove" and "command_route_delete" exist but
  // "route_delete" does not, "command_dns" is only the start of several names, and "none" is lower
  // case.
  for (const std::string_view step : {"route_delete", "command_dns", "NONE"}) {
    EXPECT_FALSE(IsNativeNetworkStep(step)) << step;
  }
}

TEST(NativeEvidenceWords, LastEventsAreTheEngineStatesNoneAndUnknown) {
  // Pins the length of the list above, so that a state lost in an edit shows even though the loop
  // would still pass.
  EXPECT_EQ(kOpenVpnStates.size(), 21u);
  for (const std::string_view state : kOpenVpnStates)
    EXPECT_TRUE(IsNativeLastEvent(state)) << state;
  EXPECT_TRUE(IsNativeLastEvent("none"));
  EXPECT_TRUE(IsNativeLastEvent("unknown"));
  for (const std::string_view state : {"connected", "EXITING", "UNKNOWN", ""}) {
    EXPECT_FALSE(IsNativeLastEvent(state)) << state;
  }
}

// An event name is good only together with its area, so each group is tried both where it belongs
// and where it does not.
TEST(NativeEvidenceWords, EventsFollowTheirArea) {
  for (const std::string_view event : kBrokerEvents) {
    EXPECT_TRUE(IsNativeEvent("broker", event)) << event;
    EXPECT_FALSE(IsNativeEvent("runtime", event)) << event;
  }
  for (const std::string_view event : {"runtime_detection_failed", "runtime_status_unavailable"}) {
    EXPECT_TRUE(IsNativeEvent("runtime", event)) << event;
    EXPECT_FALSE(IsNativeEvent("broker", event)) << event;
  }
  for (const std::string_view area : {"wireguard", "openvpn"}) {
    EXPECT_TRUE(IsNativeEvent(area, "native_error"));
    EXPECT_TRUE(IsNativeEvent(area, "connection_attempt_snapshot"));
    for (const std::string_view operation : kOperations) {
      for (const std::string_view outcome : {"started", "succeeded", "failed"}) {
        // With 8 operations and 3 outcomes this makes 24 names for each of the two areas. The
        // parts are turned into strings first because string views cannot be joined with a plus
        // sign.
        const std::string event = std::string(operation) + "_" + std::string(outcome);
        EXPECT_TRUE(IsNativeEvent(area, event)) << area << " " << event;
      }
      // A real operation with an unlisted outcome must fail, so matching the start of the name is
      // not enough.
      EXPECT_FALSE(IsNativeEvent(area, std::string(operation) + "_cancelled")) << operation;
    }
    EXPECT_FALSE(IsNativeEvent(area, "broker_ready"));
  }
  // The one event here on which the two tunnel areas differ; the event cleaning relies on it when
  // it refuses a cleanup snapshot from wireguard.
  EXPECT_TRUE(IsNativeEvent("openvpn", "cleanup_snapshot"));
  EXPECT_FALSE(IsNativeEvent("wireguard", "cleanup_snapshot"));
  // The event is good for wireguard and openvpn, so the refusal comes from the area alone.
  EXPECT_FALSE(IsNativeEvent("update", "connect_started"));
}

}  // namespace
}  // namespace kivovpn::app
