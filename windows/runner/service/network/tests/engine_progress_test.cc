/*
 * Checks the record of how far a connecting engine has come: its last event, its highest stage and
 * its count of reconnections. RecordEngineEvent updates the record from an event name,
 * RaiseEngineStage raises the stage directly, and CopyEngineProgress yields the snapshot that the
 * checks read. The last event follows each recognised name, while the stage never goes down and
 * the count stops at a cap.
 */
#include "windows/runner/service/network/engine_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::network {
namespace {

TEST(RecordEngineEvent, KeepsTheEngineEventsAndRaisesTheStageOnly) {
  struct Step {
    std::string_view name;
    std::string_view last_event;  // after the step
    uint32_t stage;               // after the step
  };
  // One record runs through all the rows, so their order matters: an ignored name must show the
  // event of the row before it, and a later row keeps the stage reached earlier.
  constexpr Step kSteps[] = {
      {"RESOLVE", "RESOLVE", kEngineStageStarting},
      {"WAIT", "WAIT", kEngineStageStarting},
      {"INFO", "WAIT", kEngineStageStarting},  // not an event the record keeps
      {"CONNECTING", "CONNECTING", kEngineStagePacketReceived},
      {"AUTH_PENDING", "AUTH_PENDING", kEngineStageTlsActive},
      {"GET_CONFIG", "GET_CONFIG", kEngineStageTlsActive},
      {"ASSIGN_IP", "ASSIGN_IP", kEngineStageAssignIp},
      {"ADD_ROUTES", "ADD_ROUTES", kEngineStageAddRoutes},
      {"CONNECTED", "CONNECTED", kEngineStageConnected},
      {"RECONNECTING", "RECONNECTING", kEngineStageConnected},
      {"CONNECTING", "CONNECTING", kEngineStageConnected},  // never lowered
      {"connected", "CONNECTING", kEngineStageConnected},   // names are byte-exact
      {"TLS_ALERT_HANDSHAKE_FAILURE", "TLS_ALERT_HANDSHAKE_FAILURE", kEngineStageConnected},
      {"KEEPALIVE_TIMEOUT", "TLS_ALERT_HANDSHAKE_FAILURE", kEngineStageConnected},
      {"DISCONNECTED", "DISCONNECTED", kEngineStageConnected},
  };
  EngineProgress progress;
  for (const Step& step : kSteps) {
    const std::string name(step.name);  // the record keeps its own fixed text, not this one
    RecordEngineEvent(progress, name);
    const EngineProgressSnapshot snapshot = CopyEngineProgress(progress);
    EXPECT_EQ(snapshot.last_event, step.last_event) << step.name;
    // Equal text would not reveal where the bytes live. The local name dies at the end of each
    // pass, so a record pointing into it would be left dangling.
    EXPECT_NE(snapshot.last_event.data(), name.data());
    EXPECT_EQ(snapshot.highest_stage, step.stage) << step.name;
  }
  EXPECT_EQ(CopyEngineProgress(progress).reconnects, 1u);
}

TEST(RecordEngineEvent, EveryNameOfTheEngineListIsKeptAndOthersAreNot) {
  for (std::string_view name :
       {"RESOLVE", "WAIT", "WAIT_PROXY", "CONNECTING", "GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES",
        "CONNECTED", "RECONNECTING", "AUTH_PENDING", "DISCONNECTED", "PAUSE", "RESUME",
        "TRANSPORT_ERROR", "TUN_ERROR", "AUTH_FAILED", "CERT_VERIFY_FAIL",
        "TLS_ALERT_HANDSHAKE_FAILURE", "TUN_SETUP_FAILED", "CONNECTION_TIMEOUT", "CLIENT_SETUP"}) {
    EngineProgress progress;
    RecordEngineEvent(progress, name);
    EXPECT_EQ(CopyEngineProgress(progress).last_event, name);
  }
  // The trailing space in the last name shows that the whole name must match, not just its start.
  // A record that has taken no event reads "none".
  for (std::string_view name : {"INFO", "CLIENT_HALT", "KEEPALIVE_TIMEOUT", "", "RESOLVE "}) {
    EngineProgress progress;
    RecordEngineEvent(progress, name);
    EXPECT_EQ(CopyEngineProgress(progress).last_event, "none") << name;
  }
}

TEST(RecordEngineEvent, CountsReconnectionsUpToTheCap) {
  EngineProgress progress;
  RecordEngineEvent(progress, "RECONNECTING");
  RecordEngineEvent(progress, "RECONNECTING");
  EXPECT_EQ(CopyEngineProgress(progress).reconnects, 2u);
  // Set directly to one below the cap: the first event reaches it, and the second must leave it
  // there.
  progress.reconnects = kEngineCounterCap - 1;
  RecordEngineEvent(progress, "RECONNECTING");
  RecordEngineEvent(progress, "RECONNECTING");
  EXPECT_EQ(CopyEngineProgress(progress).reconnects, kEngineCounterCap);
}

TEST(RaiseEngineStage, NeverLowersTheStage) {
  EngineProgress progress;
  RaiseEngineStage(progress, kEngineStageTlsActive);
  // This stage is lower than the one already reached, so the call must change nothing.
  RaiseEngineStage(progress, kEngineStageAdapterOpen);
  EXPECT_EQ(CopyEngineProgress(progress).highest_stage, kEngineStageTlsActive);
  RaiseEngineStage(progress, kEngineStageConnected);
  EXPECT_EQ(CopyEngineProgress(progress).highest_stage, kEngineStageConnected);
}

}  // namespace
}  // namespace kivovpn::network
