// The connection commands on scripted channel ends in virtual time: one command at a time that
// later callers join, the refusals before anything is enrolled, the location picked and saved
// before a connect, the protocol chosen, the kill switch prepared, the fallback to OpenVPN and the
// marks a connected tunnel leaves. The fallback runs the real enrollment against the local account
// service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/controller_texts.h"
#include "app/core/platform_error_texts.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/model/location_id_list.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/recorded_trace.h"
#include "windows/runner/common/openvpn_identity/identity_key.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;
using codec::TypedValue;
using codec::TypedValueMap;
using std::chrono::milliseconds;

const UserProfile kUser{.user_id = "user-1", .email = "a@kivo.test", .first_name = "Ana"};
constexpr VpnProtocol kWg = VpnProtocol::kWireGuard;
constexpr VpnProtocol kOvpn = VpnProtocol::kOpenVpn;

// The one word given as id also becomes the city and the display name, so a failed expectation
// names its location. The id is copied because it is used three times; the protocol list is used
// once and moved.
Location Loc(std::string id, std::vector<VpnProtocol> protocols) {
  return Location{.id = id,
                  .city = id,
                  .country_code = "FR",
                  .display_name = id,
                  .supported_protocols = std::move(protocols),
                  .supported_ip_families = {IpFamily::kIpv4}};
}

// These four cover what a location can offer of the two protocols. They live at namespace scope
// because the protocol table keeps pointers to them. ArrangeReady leaves `kNeither` out of its
// catalogue, so a test that wants it listed adds it.
const Location kWgOnly = Loc("wg", {kWg});
const Location kOvpnOnly = Loc("ovpn", {kOvpn});
const Location kBoth = Loc("both", {kWg, kOvpn});
const Location kNeither = Loc("neither", {});

// A real certificate request, which the local account service signs.
std::string Csr() {
  platform::SecretBytes key;
  platform::SecretBytes csr;
  // Throws because a gtest ASSERT can only be used in a function returning void, and this one
  // returns the request.
  if (!openvpn::MakeIdentityKeyAndRequest(key, csr)) throw std::runtime_error("no CSR");
  // Built from a range, so the whole buffer is copied even if it holds a zero byte.
  return std::string(csr.begin(), csr.end());
}

// Whether an event starting so ("area event", then the code) was traced.
bool Contains(const std::vector<std::string>& events, const std::string& prefix) {
  // Only the start is compared, since the detail that follows may vary. Callers end the prefix
  // with a space, as in "connection command_failed ", so that a longer event name starting the
  // same way does not match.
  return std::any_of(events.begin(), events.end(),
                     [&](const std::string& event) { return event.starts_with(prefix); });
}

// The store calls as "method key" in arrival order.
std::vector<std::string> StoreCalls(const ControllerTestRig& rig) {
  std::vector<std::string> calls;
  for (const ScriptedChannelEnd::Call& call : rig.store.calls()) {
    // Arguments that are not a map, a missing key and a key that is not text all end up as "-"
    // instead of breaking the helper, so the list keeps one entry for each call.
    const TypedValue* key =
        call.arguments.AsMap() ? codec::Find(*call.arguments.AsMap(), "key") : nullptr;
    calls.push_back(call.method + " " + (key && key->AsString() ? *key->AsString() : "-"));
  }
  return calls;
}

// Counts calls that arrived, whatever the answer: a prepareConnection refused with an error still
// counts as one.
size_t CallsOf(const ScriptedChannelEnd& end, std::string_view method) {
  return end.ArgumentsOf(method).size();
}

// How many WireGuard enrollments began: each first asks for the computer's key.
size_t Enrolled(const ControllerTestRig& rig) {
  // The OpenVPN road asks for this key too, so a count of 0 rules out an enrollment of either
  // kind. A test that has to tell the two apart looks at the trace or at `getOrCreateCsr`.
  return CallsOf(rig.wireguard, "getOrCreatePublicKey");
}

// Runs `task` to its end, moving virtual time on after each tunnel call (the probes wait between
// calls), never while it waits for the account service, whose request would time out.
void RunAdvancing(ControllerTestRig& rig, QCoro::Task<> task) {
  Started started(std::move(task));
  // Counts the two tunnel ends only. Calls to the store or the window do not count as progress,
  // because no probe waits behind them.
  const auto tunnel_calls = [&] {
    return rig.wireguard.calls().size() + rig.openvpn.calls().size();
  };
  // The limit turns a connect that never ends into a failed assertion instead of a hang. At 150 ms
  // a turn, virtual time moves by at most 400 × 150 ms = 60 s.
  for (int turn = 0; turn < 400 && !started.done(); ++turn) {
    // Read before the loop settles, so a call made while settling already counts as new and the
    // wait at the end of the turn returns at once.
    const size_t seen = tunnel_calls();
    SettleLoop();
    if (started.done()) break;
    // One small step for each turn: the next step has to wait for a new tunnel call or for the end
    // of the wait below, so time does not run ahead of a request to the account service.
    if (rig.timers.PendingTimers() > 0) rig.timers.Advance(milliseconds(150));
    TurnLoopUntil([&] { return started.done() || tunnel_calls() > seen; });
  }
  // In a helper, ASSERT_TRUE returns from the helper only. The test goes on to its own
  // expectations, which then report on a connect that did not finish.
  ASSERT_TRUE(started.Finish());
}

// A signed-in user with a saved token, the kill switch on, OpenVPN available and a selected
// location offering both protocols.
void ArrangeReady(ControllerTestRig& rig) {
  rig.store.Script("read", A::Value("token"));
  // Both ends accept the preparation because the kill switch is already on in a new rig, without
  // being set here. Tests that need it off, or need a refusal, say so after this call.
  for (ScriptedChannelEnd* tunnel : {&rig.wireguard, &rig.openvpn}) {
    tunnel->Script("prepareConnection", A::Value(nullptr));
  }
  rig.peer.SetProfile(kUser);
  rig.peer.SetLocations({kWgOnly, kOvpnOnly, kBoth});
  rig.peer.SetSelectedLocation(kBoth);
  // Only the remembered answer is set. A test without OpenVPN uses WithoutOpenVpn, which also
  // changes what the channel says.
  rig.peer.SetOpenVpnAvailable(true);
}

// An account on the local account service offering `location`, the service started; the
// account's access token.
std::string SignedUpAccount(LocalServiceForClient& local, const Location& location) {
  account_service::AccountState& state = local.service().State();
  // The account and the location are in place before the service starts, so no request can meet a
  // half-filled state. Only the location's id ties this entry to the controller's copy; the names
  // differ.
  state.AddAccount({"ada@kivo.test", "correct horse", "Ada"});
  state.AddLocation({location.id, "Frankfurt", "DE", "Frankfurt 1"});
  local.Start();
  // The login is handed to the state directly instead of being sent over HTTP, so no controller or
  // client is needed to get a token.
  const account_service::ServiceReply login = state.Handle(
      {"POST",
       {"v1", "auth", "login"},
       "",
       nlohmann::json{{"email", "ada@kivo.test"}, {"password", "correct horse"}}.dump()});
  // at() throws when the reply has no access token, so a failed login ends the test here and not
  // later as an odd refusal during the enrollment.
  return login.body->at("access_token").get<std::string>();
}

// A rig ready to connect whose enrollment reaches the local account service with `token`.
void ArrangeEnrolling(ControllerTestRig& rig, const std::string& token) {
  // Comes first because the lines after it script the token read anew: ArrangeReady's placeholder
  // would not be accepted by the account service.
  ArrangeReady(rig);
  rig.store.Script("read", A::Value(token));
  // 43 characters and one "=" make 44, the length in base64 of a 32-byte WireGuard public key.
  rig.wireguard.Script("getOrCreatePublicKey", A::Value(std::string(43, 'K') + "="));
  // The typographic apostrophe takes three bytes in UTF-8, so the enrollment is run with a
  // computer name that is not plain ASCII.
  rig.window.Script("getDeviceName", A::Value("Ada’s PC"));
  rig.openvpn.Script("deleteProfile", A::Value(nullptr));
}

// OpenVPN unavailable on this computer, as read before and as the desktop client answers again.
void WithoutOpenVpn(ControllerTestRig& rig) {
  // Both lines are needed. With the flag alone, a connect that needs OpenVPN would ask the channel
  // again, be told that it is available and go on.
  rig.peer.SetOpenVpnAvailable(false);
  rig.openvpn.Script("isAvailable", A::Value(false));
}

// Gives each test a rig that is ready to connect. Tests that loop over rows build a rig of their
// own for each row, so statuses, scripts and recorded calls do not carry over, while the trace is
// shared by the whole test.
class ConnectionCommandsTest : public ::testing::Test {
 protected:
  ConnectionCommandsTest() { ArrangeReady(rig_); }

  AppController& controller() { return *rig_.controller; }

  // Declared before the rig, so it is made first and destroyed last and the rig never runs without
  // it.
  RecordedTrace trace_;
  ControllerTestRig rig_;
};

// Without a profile QuickConnect only raises the sign-in prompt. The prompt is taken, not read:
// the first takeSignInPrompt() returns true and clears it, so the second returns false and a page
// cannot show it twice.
TEST_F(ConnectionCommandsTest, WithoutAProfileTheSignInIsAskedForAndNothingConnects) {
  AppController& c = controller();
  rig_.peer.SetProfile(std::nullopt);
  // An old text is put in place first; otherwise an empty message at the end would not show that
  // the command cleared it.
  rig_.peer.SetMessage("earlier");
  RunTask(c.QuickConnect());
  EXPECT_EQ(c.vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(c.message(), std::nullopt);
  EXPECT_TRUE(c.takeSignInPrompt());
  EXPECT_FALSE(c.takeSignInPrompt());
  EXPECT_EQ(Enrolled(rig_), 0u);
  EXPECT_TRUE(rig_.store.calls().empty());
  EXPECT_FALSE(rig_.peer.command_running());
  EXPECT_FALSE(c.IsBusy());
}

// Every refusal before the native steps: the status, the text, the page and that nothing was
// prepared or enrolled.
TEST_F(ConnectionCommandsTest, RefusalsBeforeTheNativeStepsLeaveTheirTextAndTouchNothing) {
  // `road` is an optional inside an optional. A plain `std::nullopt` leaves the outer one empty
  // and runs QuickConnect; `std::optional<VpnProtocol>()` fills the outer one with an empty inner
  // one, which runs the road with no forced protocol; a protocol there is forced.
  struct Row {
    const char* name;
    std::function<void(ControllerTestRig&)> arrange;
    // Run as a command starting the connect road with this forced protocol instead of
    // quickConnect.
    std::optional<std::optional<VpnProtocol>> road;
    std::optional<std::string> message;
    AppSection section = AppSection::kConnection;
    std::optional<DeviceEnrollmentIssueKind> issue = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"selected location without the preferred protocol",
       [](ControllerTestRig& rig) {
         rig.peer.SetProtocolPreference(VpnProtocolPreference::kWireGuard);
         rig.peer.SetSelectedLocation(kOvpnOnly);
       },
       std::nullopt, kLocationIncompatibleText, AppSection::kLocations},
      {"selected location gone from the catalogue",
       [](ControllerTestRig& rig) {
         rig.peer.SetSelectedLocation(std::nullopt);
         // The flag is what makes the difference: with an empty selection alone QuickConnect would
         // pick the first usable location and carry on.
         rig.peer.SetSelectedLocationUnavailable(true);
       },
       std::nullopt, kSelectedLocationUnavailableText, AppSection::kLocations},
      {"no location offers the preference",
       [](ControllerTestRig& rig) {
         rig.peer.SetProtocolPreference(VpnProtocolPreference::kWireGuard);
         // `kNeither` is in the list so that an empty set of protocols is not taken for one that
         // fits any preference.
         rig.peer.SetLocations({kOvpnOnly, kNeither});
         rig.peer.SetSelectedLocation(std::nullopt);
       },
       std::nullopt, kNoCompatibleLocationText},
      // Neither the locations nor the selection are blamed for what this computer lacks.
      {"no location for the preference without OpenVPN here",
       [](ControllerTestRig& rig) {
         rig.peer.SetProtocolPreference(VpnProtocolPreference::kOpenVpn);
         WithoutOpenVpn(rig);
         // The catalogue still holds two locations offering OpenVPN, so what is missing can only
         // be OpenVPN on this computer, and the user gets the issue instead of a text about
         // locations.
         rig.peer.SetSelectedLocation(std::nullopt);
       },
       std::nullopt, std::nullopt, AppSection::kConnection,
       DeviceEnrollmentIssueKind::kOpenVpnSignerUnavailable},
      {"selected OpenVPN location without OpenVPN here",
       [](ControllerTestRig& rig) {
         rig.peer.SetProtocolPreference(VpnProtocolPreference::kOpenVpn);
         WithoutOpenVpn(rig);
         rig.peer.SetSelectedLocation(kOvpnOnly);
       },
       std::nullopt, std::nullopt, AppSection::kConnection,
       DeviceEnrollmentIssueKind::kOpenVpnSignerUnavailable},
      {"no saved token",
       [](ControllerTestRig& rig) { rig.store.Script("read", A::Value(nullptr)); }, std::nullopt,
       kSignInBeforeConnectingText},
      {"unreadable token",
       [](ControllerTestRig& rig) { rig.store.Script("read", A::Error("storage_failed", "no")); },
       std::nullopt, kSignInBeforeConnectingText},
      {"no location in force",
       [](ControllerTestRig& rig) { rig.peer.SetSelectedLocation(std::nullopt); },
       std::optional<VpnProtocol>(), kChooseLocationText},
      {"automatic, a location offering no protocol",
       [](ControllerTestRig& rig) {
         rig.peer.SetProtocolPreference(VpnProtocolPreference::kAutomatic);
         rig.peer.SetSelectedLocation(kNeither);
       },
       std::optional<VpnProtocol>(), kNoCompatibleProtocolText},
      {"automatic, OpenVPN-only location, OpenVPN unavailable",
       [](ControllerTestRig& rig) {
         rig.peer.SetProtocolPreference(VpnProtocolPreference::kAutomatic);
         WithoutOpenVpn(rig);
         rig.peer.SetSelectedLocation(kOvpnOnly);
       },
       std::optional<VpnProtocol>(), std::nullopt, AppSection::kConnection,
       DeviceEnrollmentIssueKind::kOpenVpnSignerUnavailable},
      {"forced OpenVPN on a WireGuard-only location",
       [](ControllerTestRig& rig) { rig.peer.SetSelectedLocation(kWgOnly); }, kOvpn,
       kOpenVpnNotOnLocationText},
      {"forced WireGuard on an OpenVPN-only location",
       [](ControllerTestRig& rig) { rig.peer.SetSelectedLocation(kOvpnOnly); }, kWg,
       kProtocolNotOnLocationText},
      {"forced OpenVPN, not available on this computer", WithoutOpenVpn, kOvpn, std::nullopt,
       AppSection::kConnection, DeviceEnrollmentIssueKind::kOpenVpnSignerUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    ArrangeReady(rig);
    row.arrange(rig);
    AppController& c = *rig.controller;
    if (row.road) {
      // Copied out of the row and captured by value. The rig is captured by reference, which holds
      // because RunTask ends the command before the rig goes out of scope.
      const std::optional<VpnProtocol> forced = *row.road;
      RunTask(rig.peer
                  .RunConnectionCommand(
                      [&rig, forced](VpnOperationId operation) {
                        return rig.peer.StartDeviceConnection(operation, forced);
                      },
                      VpnStatus::kPreparing)
                  .Wait());
    } else {
      RunTask(c.QuickConnect());
    }
    EXPECT_EQ(c.vpn_status(), VpnStatus::kError);
    // Rows that expect an issue leave `message` empty: the refusal is told either by the message
    // or by the enrollment issue, not by both.
    EXPECT_EQ(c.message(), row.message);
    EXPECT_EQ(c.selected_section(), row.section);
    if (row.issue) {
      ASSERT_TRUE(c.enrollment_issue());
      EXPECT_EQ(c.enrollment_issue()->kind, *row.issue);
      EXPECT_EQ(c.enrollment_issue()->title, "OpenVPN indisponible");
      EXPECT_EQ(c.enrollment_issue()->message, kOpenVpnComponentUnavailableText);
    } else {
      EXPECT_EQ(c.enrollment_issue(), std::nullopt);
    }
    EXPECT_EQ(Enrolled(rig), 0u);
    // The kill switch is on in these rigs, so a single preparation call on either end would show
    // that the connect had passed its checks before being refused.
    EXPECT_EQ(CallsOf(rig.wireguard, "prepareConnection"), 0u);
    EXPECT_EQ(CallsOf(rig.openvpn, "prepareConnection"), 0u);
    EXPECT_EQ(c.retained_protection_protocol(), std::nullopt);
    EXPECT_FALSE(rig.peer.command_running());
  }
}

// OpenVPN read as unavailable is asked again before a connect that needs it is refused: a
// service that started since answers, and the connect goes on over OpenVPN. A connect that does
// not need OpenVPN does not ask.
TEST_F(ConnectionCommandsTest, OpenVpnIsAskedAgainBeforeAConnectNeedingItIsRefused) {
  // `asked` counts the `isAvailable` calls of one connect. The rows differ in why OpenVPN is
  // needed: by preference, by the location alone, or with a location still to be picked.
  struct Row {
    const char* name;
    VpnProtocolPreference preference;
    std::optional<Location> selected;
    size_t asked;
  };
  const std::vector<Row> rows = {
      {"OpenVPN preferred", VpnProtocolPreference::kOpenVpn, kBoth, 1},
      {"automatic on an OpenVPN-only location", VpnProtocolPreference::kAutomatic, kOvpnOnly, 1},
      {"OpenVPN preferred, nothing selected", VpnProtocolPreference::kOpenVpn, std::nullopt, 1},
      {"WireGuard preferred", VpnProtocolPreference::kWireGuard, kBoth, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    ArrangeReady(rig);
    rig.peer.SetOpenVpnAvailable(false);  // the rig's desktop client now answers true
    rig.peer.SetKillSwitch(true);
    rig.peer.SetProtocolPreference(row.preference);
    rig.peer.SetSelectedLocation(row.selected);
    // The connect's first step with the protection is held: the refusals all come before it.
    ScriptedChannelEnd& tunnel =
        row.preference == VpnProtocolPreference::kWireGuard ? rig.wireguard : rig.openvpn;
    tunnel.Script("prepareConnection", A::Late());
    Started connect(rig.controller->QuickConnect());
    // Once the preparation is held, the availability check lies behind it, so the counts read next
    // are final for this connect. The message is printed on failure because a refusal would be the
    // likely reason for not getting here.
    ASSERT_TRUE(TurnLoopUntil([&] { return tunnel.HeldCount() == 1; }))
        << rig.controller->message().value_or("-");
    EXPECT_EQ(CallsOf(rig.openvpn, "isAvailable"), row.asked);
    // The new answer is kept by the controller. In the WireGuard row nobody asked, so the flag
    // stays false although the channel would have said true.
    EXPECT_EQ(rig.controller->openVpnAvailable(), row.asked == 1);
    EXPECT_EQ(rig.controller->enrollment_issue(), std::nullopt);
    // The held call has to be answered for the connect to end. A refusal ends it there, without
    // the need for an enrollment.
    tunnel.TakeHeld("prepareConnection")->Error("network_protection_failed", "No.", std::nullopt);
    ASSERT_TRUE(connect.Finish());
  }
}

// With no selection the first usable location is picked and saved before anything else of the
// connect; the connect then runs with it as the command's location.
TEST_F(ConnectionCommandsTest, APickedLocationIsSavedBeforeTheConnect) {
  // `picked` is the first location in catalogue order that fits. With OpenVPN preferred and the
  // list wg, ovpn, both, "wg" is passed over and "ovpn" is taken, although "both" would fit too.
  struct Row {
    VpnProtocolPreference preference;
    std::vector<Location> locations;
    std::string picked;
  };
  const std::vector<Row> rows = {
      // Automatic looks for WireGuard first, even past a location it could reach with OpenVPN.
      {VpnProtocolPreference::kAutomatic, {kOvpnOnly, kBoth, kWgOnly}, "both"},
      {VpnProtocolPreference::kAutomatic, {kOvpnOnly}, "ovpn"},
      {VpnProtocolPreference::kOpenVpn, {kWgOnly, kOvpnOnly, kBoth}, "ovpn"},
      {VpnProtocolPreference::kWireGuard, {kOvpnOnly, kWgOnly}, "wg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.picked);
    ControllerTestRig rig;
    ArrangeReady(rig);
    rig.peer.SetProtocolPreference(row.preference);
    rig.peer.SetLocations(row.locations);
    rig.peer.SetSelectedLocation(std::nullopt);
    RunTask(rig.controller->QuickConnect());
    const std::vector<std::string> calls = StoreCalls(rig);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "write selected_location");
    // The whole argument map is compared, so the write carries the id under this key and nothing
    // more.
    EXPECT_EQ(rig.store.ArgumentsOf("write").front(),
              TypedValue(TypedValueMap{{"key", "selected_location"}, {"value", row.picked}}));
    EXPECT_EQ(rig.peer.selected_location()->id, row.picked);
    // Both roads ask for the computer's key; only WireGuard's begins its own enrollment.
    const bool wireguard = row.picked != "ovpn";
    EXPECT_EQ(std::count(trace_.events().begin(), trace_.events().end(),
                         "wireguard device_enrollment_started -"),
              wireguard ? 1 : 0);
    // The trace outlives the row's rig. Without this, the WireGuard start of the first row
    // ("both") would still be counted in the second ("ovpn"), which expects none.
    trace_.Clear();
  }
}

// A picked location counts as selected only once it is saved. When the write fails the selection
// stays empty, and the text goes both to the connection message and to the preferences.
TEST_F(ConnectionCommandsTest, AFailedSaveOfThePickedLocationStopsTheConnect) {
  AppController& c = controller();
  rig_.peer.SetSelectedLocation(std::nullopt);
  rig_.store.Script("write", A::Error("storage_failed", "The store refused."));
  RunTask(c.QuickConnect());
  EXPECT_EQ(c.vpn_status(), VpnStatus::kError);
  EXPECT_EQ(c.message(), kSelectedLocationSaveFailedText);
  EXPECT_EQ(c.preference_message(), kSelectedLocationSaveFailedText);
  EXPECT_EQ(rig_.peer.selected_location(), std::nullopt);
  EXPECT_EQ(Enrolled(rig_), 0u);
  // The list holds the write alone: the connect stopped before it even read the token.
  EXPECT_EQ(StoreCalls(rig_), std::vector<std::string>{"write selected_location"});
}

// A protection held by another Windows session can be neither used nor taken down from here, so
// QuickConnect gives the text, keeps the status and starts no command.
TEST_F(ConnectionCommandsTest, ARuntimeOwnedByAnotherSessionOnlyGetsItsText) {
  AppController& c = controller();
  rig_.peer.SetLastProtectionStatus(
      kWg, {.active = true, .kill_switch = true, .owned_by_another_user = true});
  RunTask(c.QuickConnect());
  EXPECT_EQ(c.message(), kRuntimeOwnedByAnotherUserText);
  EXPECT_EQ(c.vpn_status(), VpnStatus::kDisconnected);
  EXPECT_TRUE(rig_.store.calls().empty());
  EXPECT_EQ(Enrolled(rig_), 0u);
  // Stays false although the status says active: another session's protection is not taken for one
  // seen by this controller.
  EXPECT_FALSE(rig_.peer.native_protection_seen_active());
}

// While anything else holds the VPN (a save, a sign-out, a revocation, an update) a command
// completes at once and changes nothing, not even the message.
TEST_F(ConnectionCommandsTest, ACommandWhileSomethingElseHoldsTheVpnCompletesAtOnce) {
  // Each row sets one of the conditions alone, so a check dropped from the controller fails in the
  // row named after it.
  struct Row {
    const char* name;
    std::function<void(ControllerTestRig&)> arrange;
  };
  const std::vector<Row> rows = {
      {"security save pending", [](ControllerTestRig& rig) { rig.peer.SetPendingSaves(0, 1); }},
      {"preference save pending", [](ControllerTestRig& rig) { rig.peer.SetPendingSaves(1, 0); }},
      {"signing out", [](ControllerTestRig& rig) { rig.peer.SetSigningOut(true); }},
      {"revoking this device",
       [](ControllerTestRig& rig) { rig.peer.SetRevokingCurrentDevice(true); }},
      {"update installing", [](ControllerTestRig& rig) { rig.peer.SetUpdateInstalling(true); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    ArrangeReady(rig);
    rig.peer.SetMessage("before");
    row.arrange(rig);
    AppController& c = *rig.controller;
    // The body does nothing, so the completion itself is what is tested: it must be done on
    // return, without the loop turning.
    const Completion command = rig.peer.RunConnectionCommand(
        [](VpnOperationId) -> QCoro::Task<> { co_return; }, VpnStatus::kPreparing);
    EXPECT_TRUE(command.done());
    RunTask(c.QuickConnect());
    RunTask(c.RetryConnection());
    EXPECT_EQ(c.vpn_status(), VpnStatus::kDisconnected);
    EXPECT_EQ(c.message(), "before");
    EXPECT_TRUE(rig.store.calls().empty());
    EXPECT_EQ(Enrolled(rig), 0u);
    // A new rig starts at generation 0 and a command that begins takes it to 1, so 0 shows that
    // none of the three calls began an operation.
    EXPECT_EQ(rig.peer.machine().generation(), 0);
  }
}

// The install has to be able to take the tunnel down, so this one command is let through by its
// flag while the same state refuses the commands of a user.
TEST_F(ConnectionCommandsTest, TheUpdatesOwnDisconnectRunsWhileItInstalls) {
  rig_.peer.SetStatus(VpnStatus::kConnected);
  rig_.peer.SetUpdateInstalling(true);
  bool ran = false;
  RunTask(rig_.peer
              .RunConnectionCommand(
                  [&ran](VpnOperationId) -> QCoro::Task<> {
                    // The lambda is itself a coroutine and reads `ran` through its closure, not
                    // through the coroutine frame. Whoever runs the body must therefore keep the
                    // function object until the task has ended.
                    ran = true;
                    co_return;
                  },
                  VpnStatus::kDisconnecting, /*allow_during_update=*/true)
              .Wait());
  EXPECT_TRUE(ran);
  // The body sets no name, so "disconnect" comes from starting a command with kDisconnecting.
  EXPECT_EQ(rig_.peer.operation_name(), "disconnect");
}

// While the state of the runtime is still unknown, a press on connect reads it again instead of
// connecting. The connect itself is not carried out afterwards: nothing is enrolled and no
// operation begins.
TEST_F(ConnectionCommandsTest, APendingVerificationRunsInsteadOfTheCommand) {
  AppController& c = controller();
  rig_.peer.SetInitialized(true);
  rig_.peer.SetVerificationPending(true);
  // Set so that the test can see it dropped: once the user has acted, the automatic connection put
  // off at launch is no longer due.
  rig_.peer.SetDeferredStartupAutoConnect(true);
  RunTask(c.QuickConnect());
  // The runtime was read again and answered: nothing up, nothing pending.
  EXPECT_GE(CallsOf(rig_.wireguard, "isConnected"), 1u);
  EXPECT_FALSE(c.runtimeVerificationPending());
  EXPECT_FALSE(c.deferred_startup_auto_connect());
  EXPECT_EQ(Enrolled(rig_), 0u);
  EXPECT_EQ(CallsOf(rig_.wireguard, "prepareConnection"), 0u);
  EXPECT_EQ(c.vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(rig_.peer.machine().generation(), 0);
}

// A second press and a disconnect asked for while a connect runs join it: their own bodies never
// run and all three end when the connect does.
TEST_F(ConnectionCommandsTest, LaterCommandsJoinTheRunningOne) {
  AppController& c = controller();
  // Holding the preparation keeps the first connect in progress for as long as the test needs, so
  // the two later commands are sure to meet it.
  rig_.wireguard.Script("prepareConnection", A::Late());
  Started first(c.QuickConnect());
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_.wireguard.HeldCount() == 1; }));
  EXPECT_TRUE(c.IsBusy());

  Started second(c.QuickConnect());
  bool disconnect_ran = false;
  Started disconnect(rig_.peer
                         .RunConnectionCommand(
                             [&disconnect_ran](VpnOperationId) -> QCoro::Task<> {
                               disconnect_ran = true;
                               co_return;
                             },
                             VpnStatus::kDisconnecting)
                         .Wait());
  // Gives the joiners the chance to end too early. Without it the three checks that follow could
  // pass only because the loop had not turned yet.
  SettleLoop();
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  EXPECT_FALSE(disconnect.done());
  EXPECT_EQ(c.vpn_status(), VpnStatus::kPreparing);

  rig_.wireguard.TakeHeld("prepareConnection")->Success(std::nullopt);
  ASSERT_TRUE(first.Finish());
  ASSERT_TRUE(second.Finish());
  ASSERT_TRUE(disconnect.Finish());
  // Joining means waiting and nothing else: the disconnect is not queued, so a caller who still
  // wants it has to ask again after the connect has ended.
  EXPECT_FALSE(disconnect_ran);
  EXPECT_EQ(Enrolled(rig_), 1u);
  EXPECT_EQ(CallsOf(rig_.wireguard, "disconnect") + CallsOf(rig_.openvpn, "disconnect"), 0u);
  EXPECT_EQ(CallsOf(rig_.wireguard, "prepareConnection"), 1u);
  // Three callers and one operation: the generation went from 0 to 1 once.
  EXPECT_EQ(rig_.peer.machine().generation(), 1);
  EXPECT_FALSE(rig_.peer.command_running());
}

// The same button connects and disconnects. Anything that may still hold traffic, even an
// unconfirmed state, makes it a disconnect, so that the user always has a way out of a block.
TEST_F(ConnectionCommandsTest, AQuickConnectWhileAProtectionHoldsDisconnects) {
  struct Row {
    const char* name;
    std::function<void(ControllerTestRig&)> arrange;
  };
  const std::vector<Row> rows = {
      {"connected", [](ControllerTestRig& rig) { rig.peer.SetStatus(VpnStatus::kConnected); }},
      {"blocked", [](ControllerTestRig& rig) { rig.peer.SetStatus(VpnStatus::kBlocked); }},
      {"protection retained", [](ControllerTestRig& rig) { rig.peer.SetRetainedProtocol(kWg); }},
      {"state unconfirmed",
       [](ControllerTestRig& rig) { rig.peer.SetTunnelStateUnconfirmed(true); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    ArrangeReady(rig);
    row.arrange(rig);
    RunTask(rig.controller->QuickConnect());
    // The two counts are added because the rows leave different tunnels to take down; what matters
    // is that at least one was asked.
    EXPECT_GE(CallsOf(rig.wireguard, "disconnect") + CallsOf(rig.openvpn, "disconnect"), 1u);
    EXPECT_EQ(Enrolled(rig), 0u);
    EXPECT_EQ(CallsOf(rig.wireguard, "prepareConnection"), 0u);
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kDisconnected);
    EXPECT_EQ(rig.peer.operation_name(), "disconnect");
  }
}

// A body that fails still ends its command: the joiners get no exception, the operation is over
// and the failure is traced.
TEST_F(ConnectionCommandsTest, AFailingBodyEndsItsCommandWithoutThrowingAtJoiners) {
  // The exception stays within the command: Wait() returns normally for everyone waiting. A caller
  // therefore learns of a failure from the status, the message or the trace, never from a throw.
  Completion command = rig_.peer.RunConnectionCommand(
      [](VpnOperationId) -> QCoro::Task<> {
        throw std::runtime_error("broken body");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would come from
        // calling the body and not from inside its task, which is a different path.
        co_return;
      },
      VpnStatus::kPreparing);
  Started waiter(command.Wait());
  ASSERT_TRUE(waiter.Finish());
  EXPECT_FALSE(rig_.peer.command_running());
  EXPECT_EQ(rig_.peer.machine().active_operation(), std::nullopt);
  EXPECT_TRUE(Contains(trace_.events(), "connection command_failed "));
}

TEST_F(ConnectionCommandsTest, ACommandTheStatusCannotStartFromChangesNothing) {
  AppController& c = controller();
  // kConnecting with no command behind it is a status from which kPreparing cannot be entered, so
  // the status machine turns the command down although nothing else holds the VPN.
  rig_.peer.SetStatus(VpnStatus::kConnecting);
  // Read after SetStatus, which goes through Invalidate(), so that a change made by the
  // arrangement is not taken for one made by the command.
  const int64_t generation = rig_.peer.machine().generation();
  const Completion command = rig_.peer.RunConnectionCommand(
      [](VpnOperationId) -> QCoro::Task<> { co_return; }, VpnStatus::kPreparing);
  EXPECT_TRUE(command.done());
  EXPECT_EQ(c.vpn_status(), VpnStatus::kConnecting);
  EXPECT_EQ(rig_.peer.machine().generation(), generation);
  EXPECT_FALSE(rig_.peer.command_running());
  // The mark of a seen protection belongs to a command that began; a refused one must not leave it
  // behind.
  EXPECT_FALSE(rig_.peer.native_protection_seen_active());
  EXPECT_TRUE(Contains(trace_.events(), "connection command_refused "));
}

TEST_F(ConnectionCommandsTest, RetryIsOfferedOnlyWhenNothingHoldsTheVpn) {
  struct Row {
    const char* name;
    std::function<void(ControllerTestRig&)> arrange;
    bool can_retry;
  };
  // Most rows add one obstacle to a rig that could otherwise retry. The last three share a
  // retained protection and show that it allows a retry only when its status was read and says
  // that it blocks.
  const std::vector<Row> rows = {
      {"disconnected, signed in", [](ControllerTestRig&) {}, true},
      {"after an error", [](ControllerTestRig& rig) { rig.peer.SetStatus(VpnStatus::kError); },
       true},
      {"signed out", [](ControllerTestRig& rig) { rig.peer.SetProfile(std::nullopt); }, false},
      {"update installing", [](ControllerTestRig& rig) { rig.peer.SetUpdateInstalling(true); },
       false},
      {"verification running",
       [](ControllerTestRig& rig) { rig.peer.SetVerificationRunning(true); }, false},
      {"command running", [](ControllerTestRig& rig) { rig.peer.SetCommandRunning(true); }, false},
      {"revoking this device",
       [](ControllerTestRig& rig) { rig.peer.SetRevokingCurrentDevice(true); }, false},
      {"preference save", [](ControllerTestRig& rig) { rig.peer.SetPendingSaves(1, 0); }, false},
      {"security save", [](ControllerTestRig& rig) { rig.peer.SetPendingSaves(0, 1); }, false},
      {"a tunnel up", [](ControllerTestRig& rig) { rig.peer.SetActiveProtocol(kWg); }, false},
      {"connected", [](ControllerTestRig& rig) { rig.peer.SetStatus(VpnStatus::kConnected); },
       false},
      {"state unconfirmed",
       [](ControllerTestRig& rig) { rig.peer.SetTunnelStateUnconfirmed(true); }, false},
      {"verification pending",
       [](ControllerTestRig& rig) { rig.peer.SetVerificationPending(true); }, false},
      {"runtime of another session",
       [](ControllerTestRig& rig) {
         // Only the ownership is set, and for OpenVPN: another session holding either runtime is
         // enough to withhold the retry.
         rig.peer.SetLastProtectionStatus(kOvpn, {.owned_by_another_user = true});
       },
       false},
      {"retained protection blocking",
       [](ControllerTestRig& rig) {
         rig.peer.SetStatus(VpnStatus::kBlocked);
         rig.peer.SetRetainedProtocol(kWg);
         rig.peer.SetLastProtectionStatus(kWg, {.active = true, .kill_switch = true});
       },
       true},
      {"retained protection not blocking",
       [](ControllerTestRig& rig) {
         rig.peer.SetStatus(VpnStatus::kError);
         rig.peer.SetRetainedProtocol(kWg);
         // The protection is active but does not block traffic. Compared with the row before, this
         // takes the retry away.
         rig.peer.SetLastProtectionStatus(kWg, {.active = true, .kill_switch = false});
       },
       false},
      {"retained protection unread",
       [](ControllerTestRig& rig) {
         // No status is given at all, so the controller cannot know whether the protection blocks,
         // and it treats the unknown as not blocking.
         rig.peer.SetStatus(VpnStatus::kError);
         rig.peer.SetRetainedProtocol(kWg);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    ArrangeReady(rig);
    row.arrange(rig);
    AppController& c = *rig.controller;
    EXPECT_EQ(c.CanRetryConnection(), row.can_retry);
    // A running command stands in for a real one: retrying would only join it.
    if (row.name == std::string("command running")) continue;
    // Called even where the retry is not offered: the method checks for itself, so a page that
    // calls it at the wrong moment starts no enrollment.
    RunTask(c.RetryConnection());
    EXPECT_EQ(Enrolled(rig), row.can_retry ? 1u : 0u);
  }
}

// A retry from a blocking protection that ends without a tunnel keeps that protection.
TEST_F(ConnectionCommandsTest, ARetryEndingWithoutATunnelKeepsTheBlockingProtection) {
  AppController& c = controller();
  rig_.peer.SetStatus(VpnStatus::kBlocked);
  rig_.peer.SetRetainedProtocol(kWg);
  rig_.peer.SetLastProtectionStatus(kWg, {.active = true, .kill_switch = true});
  // Scripted as well as remembered: after the failed attempt the controller asks the channel
  // again, and this answer lets it return to kBlocked instead of an error with nothing retained.
  rig_.wireguard.Script("networkProtectionStatus", A::Value(ProtectionStatusValue(true, true)));
  ASSERT_TRUE(c.CanRetryConnection());
  RunTask(c.RetryConnection());
  // Shows that the attempt was really made, so the blocked status below is what a failed connect
  // left and not the untouched start.
  EXPECT_EQ(Enrolled(rig_), 1u);
  EXPECT_EQ(c.vpn_status(), VpnStatus::kBlocked);
  EXPECT_EQ(c.retained_protection_protocol(), kWg);
  EXPECT_EQ(c.message(), kConnectFailedKillSwitchText);
  EXPECT_FALSE(rig_.peer.command_running());
}

TEST_F(ConnectionCommandsTest, TheConnectedTimeCarriesAtMost365Days) {
  AppController& c = controller();
  // The LL suffix matters: 86,400 × 1,000,000 is 86,400,000,000, far beyond a 32-bit int.
  constexpr int64_t kDayUs = 86400LL * 1000000;
  struct Row {
    const char* name;
    // How far back from now the connected time is, or none.
    std::optional<int64_t> back_us;
    std::chrono::seconds expected;
  };
  const std::vector<Row> rows = {
      {"two years back", 730 * kDayUs, std::chrono::hours(24 * 365)},
      {"an hour back", 3600LL * 1000000, std::chrono::hours(1)},
      {"in the future", -kDayUs, std::chrono::seconds(0)},
      {"none", std::nullopt, std::chrono::seconds(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<int64_t> at;
    // The two subtractions meet in the future row: now − (−1 day) is one day ahead of now.
    if (row.back_us) at = rig_.clock.UtcMicroseconds() - *row.back_us;
    c.SetConnectedAt(at);
    EXPECT_EQ(c.ConnectedDuration(), row.expected);
    rig_.clock.Advance(milliseconds(5000));
    // The limit applies to the time carried in, not to the running count: the first row goes on to
    // 365 days and 5 seconds. The future row runs from the moment it was set, so it shows 5
    // seconds and not zero for a day.
    EXPECT_EQ(c.ConnectedDuration(),
              at ? row.expected + std::chrono::seconds(5) : std::chrono::seconds(0));
    // Only the duration is limited; the stored time stays as given.
    EXPECT_EQ(rig_.peer.connected_at_us(), at);
  }
}

// The protocol a connection takes, whether a location supports the preference, and the protocol a
// location is reached with, over preference × what the location offers × OpenVPN on this computer.
TEST_F(ConnectionCommandsTest, ProtocolChoiceFollowsPreferenceLocationAndAvailability) {
  using P = VpnProtocolPreference;
  using Opt = std::optional<VpnProtocol>;
  // `for_connection` is what a connect would try, `for_location` what can really reach the
  // location. They part when an explicit preference does not fit: WireGuard on the OpenVPN-only
  // location gives WireGuard for the connection but nothing for the location.
  struct Row {
    P preference;
    const Location* location;
    bool openvpn_available;
    Opt for_connection;
    bool supports_preference;
    Opt for_location;
  };
  const Opt none;
  // Automatic takes WireGuard wherever it is offered and OpenVPN only when it is alone and
  // available. An explicit preference is never exchanged for the other protocol, and without
  // OpenVPN here it still names OpenVPN, which leaves the refusal to a later check.
  const std::vector<Row> rows = {
      {P::kAutomatic, &kWgOnly, true, kWg, true, kWg},
      {P::kAutomatic, &kWgOnly, false, kWg, true, kWg},
      {P::kAutomatic, &kOvpnOnly, true, kOvpn, true, kOvpn},
      {P::kAutomatic, &kOvpnOnly, false, none, false, none},
      {P::kAutomatic, &kBoth, true, kWg, true, kWg},
      {P::kAutomatic, &kBoth, false, kWg, true, kWg},
      {P::kAutomatic, nullptr, true, none, false, none},
      {P::kWireGuard, &kWgOnly, true, kWg, true, kWg},
      {P::kWireGuard, &kOvpnOnly, true, kWg, false, none},
      {P::kWireGuard, &kBoth, false, kWg, true, kWg},
      {P::kWireGuard, nullptr, true, kWg, false, none},
      {P::kOpenVpn, &kWgOnly, true, kOvpn, false, none},
      {P::kOpenVpn, &kOvpnOnly, true, kOvpn, true, kOvpn},
      {P::kOpenVpn, &kOvpnOnly, false, kOvpn, false, none},
      {P::kOpenVpn, &kBoth, true, kOvpn, true, kOvpn},
      {P::kOpenVpn, &kBoth, false, kOvpn, false, none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(VpnProtocolStorageValue(row.preference)) + " on " +
                 (row.location ? row.location->id : "nothing") +
                 (row.openvpn_available ? ", OpenVPN available" : ", no OpenVPN"));
    rig_.peer.SetProtocolPreference(row.preference);
    rig_.peer.SetOpenVpnAvailable(row.openvpn_available);
    rig_.peer.SetSelectedLocation(row.location ? std::optional(*row.location) : std::nullopt);
    EXPECT_EQ(rig_.peer.ProtocolForConnection(std::nullopt), row.for_connection);
    // A forced protocol wins whatever the rest says.
    EXPECT_EQ(rig_.peer.ProtocolForConnection(kOvpn), kOvpn);
    EXPECT_EQ(rig_.peer.ProtocolForConnection(kWg), kWg);
    // The two questions about a location need one, so the rows with a null pointer end after the
    // checks on the connection.
    if (row.location) {
      EXPECT_EQ(rig_.peer.LocationSupportsPreference(*row.location), row.supports_preference);
      EXPECT_EQ(rig_.peer.ProtocolForLocation(*row.location), row.for_location);
    }
  }
}

// The kill switch is prepared before the enrollment: not at all when it is off, kept as the
// retained protection when it is on, and a failed preparation stops the connect with its text.
TEST_F(ConnectionCommandsTest, TheKillSwitchIsPreparedBeforeTheEnrollment) {
  // `answer` is empty where ArrangeReady's accepting script may stand. `restored` makes the
  // channel report a protection still held after the failure.
  struct Row {
    const char* name;
    bool kill_switch;
    std::optional<A> answer;
    bool restored;
    size_t prepare_calls;
    size_t enrolled;
    std::optional<VpnProtocol> retained_at_enrollment;
    VpnStatus status;
    std::optional<std::string> message;
  };
  const std::vector<Row> rows = {
      {"off", false, std::nullopt, false, 0, 1, std::nullopt, VpnStatus::kPreparing, std::nullopt},
      {"prepared", true, A::Value(nullptr), false, 1, 1, kWg, VpnStatus::kPreparing, std::nullopt},
      {"refused by the channel", true, A::Error("wireguard_permission_denied", "denied"), false, 1,
       0, std::nullopt, VpnStatus::kError,
       WireGuardPlatformErrorMessage("wireguard_permission_denied")},
      {"no handler", true, A::NotImplemented(), false, 1, 0, std::nullopt, VpnStatus::kError,
       kKillSwitchPreparationFailedText},
      // The protection the desktop client still holds tells the status and the text.
      {"failed, protection held", true, A::Error("wireguard_permission_denied", "denied"), true, 1,
       0, std::nullopt, VpnStatus::kBlocked, kConnectFailedKillSwitchText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    ArrangeReady(rig);
    rig.peer.SetKillSwitch(row.kill_switch);
    if (row.answer) rig.wireguard.Script("prepareConnection", *row.answer);
    if (row.restored) {
      // Two rows fail with the same channel error. Without this answer the connect ends in kError
      // with the error's own text; with it, in kBlocked with the kill switch text.
      rig.wireguard.Script("networkProtectionStatus", A::Value(ProtectionStatusValue(true, true)));
    }
    // The enrollment's first call is held to see what the preparation left, then refused.
    rig.wireguard.Script("getOrCreatePublicKey", A::Late());
    Started connect(rig.controller->QuickConnect());
    std::optional<VpnProtocol> retained_at_enrollment;
    // Rows that stop at the preparation never make the held call, so waiting for it there would
    // only run into the limit.
    if (row.enrolled) {
      ASSERT_TRUE(TurnLoopUntil([&] { return rig.wireguard.HeldCount() == 1; }));
      // Read while the enrollment is held: by the end of the connect the controller has looked at
      // the protection again, and the value may no longer be the one the preparation left.
      retained_at_enrollment = rig.controller->retained_protection_protocol();
      rig.wireguard.TakeHeld("getOrCreatePublicKey")
          ->Error("wireguard_key_unavailable", "No key.", std::nullopt);
    }
    ASSERT_TRUE(connect.Finish());
    AppController& c = *rig.controller;
    EXPECT_EQ(CallsOf(rig.wireguard, "prepareConnection"), row.prepare_calls);
    EXPECT_EQ(CallsOf(rig.openvpn, "prepareConnection"), 0u);
    EXPECT_EQ(Enrolled(rig), row.enrolled);
    EXPECT_EQ(retained_at_enrollment, row.retained_at_enrollment);
    // A failed enrollment says what failed itself.
    if (!row.enrolled) {
      EXPECT_EQ(c.vpn_status(), row.status);
      EXPECT_EQ(c.message(), row.message);
    }
    // A connect that did not end connected always looks for a protection to keep.
    EXPECT_GE(CallsOf(rig.wireguard, "networkProtectionStatus"), 1u);
  }
}

// A tunnel marked connected: the location it belongs to (the command's), the recent list, the
// connected time, and no protection retained any more.
TEST_F(ConnectionCommandsTest, AConnectedMarkRecordsTheLocationAndTheTime) {
  AppController& c = controller();
  // A retained protection and a message are put in place so that the mark has something to clear.
  rig_.peer.SetRetainedProtocol(kWg);
  rig_.peer.SetMessage("before");
  const Completion command = rig_.peer.RunConnectionCommand(
      [this](VpnOperationId operation) -> QCoro::Task<> {
        // The selection changing meanwhile does not move the command's location.
        rig_.peer.SetSelectedLocation(kWgOnly);
        // The operation is taken to kConnecting first, the status from which a tunnel is marked
        // connected.
        rig_.peer.machine().Transition(operation, VpnStatus::kConnecting);
        EXPECT_TRUE(rig_.peer.MarkNativeConnected(kWg, operation));
        co_return;
      },
      VpnStatus::kPreparing);
  RunTask(command.Wait());
  EXPECT_EQ(c.vpn_status(), VpnStatus::kConnected);
  EXPECT_EQ(c.active_protocol(), kWg);
  EXPECT_EQ(c.retained_protection_protocol(), std::nullopt);
  // "both" is the location selected when the command began, not "wg", which the body selected
  // before the mark.
  EXPECT_EQ(rig_.peer.connected_location_id(), "both");
  EXPECT_EQ(c.recent_location_ids(), std::vector<std::string>{"both"});
  // Compared exactly: the clock is virtual and does not move between the mark and this line.
  EXPECT_EQ(rig_.peer.connected_at_us(), rig_.clock.UtcMicroseconds());
  EXPECT_EQ(c.ConnectedDuration(), milliseconds(0));
  EXPECT_EQ(c.message(), std::nullopt);
  // Lets a save of the recent list that is still under way reach the store before the last write
  // is read.
  SettleLoop();
  EXPECT_EQ(
      rig_.store.ArgumentsOf("write").back(),
      TypedValue(TypedValueMap{{"key", "recent_locations"},
                               {"value", EncodeLocationIds(std::vector<std::string>{"both"})}}));
}

TEST_F(ConnectionCommandsTest, ACachedMarkKeepsTheLastConnectedLocation) {
  // The selection is "both", so finding "earlier" at the end shows that a cached mark takes the
  // location remembered for its protocol.
  rig_.peer.SetLastConnectedLocation(kWg, "earlier");
  const Completion command = rig_.peer.RunConnectionCommand(
      [this](VpnOperationId operation) -> QCoro::Task<> {
        rig_.peer.machine().Transition(operation, VpnStatus::kConnecting);
        EXPECT_TRUE(rig_.peer.MarkNativeConnected(kWg, operation, /*cached=*/true));
        co_return;
      },
      VpnStatus::kPreparing);
  RunTask(command.Wait());
  EXPECT_EQ(rig_.peer.connected_location_id(), "earlier");
  EXPECT_EQ(rig_.controller->recent_location_ids(), std::vector<std::string>{"earlier"});
  // A stale operation marks nothing.
  EXPECT_FALSE(rig_.peer.MarkNativeConnected(kOvpn, 12345));
  // The mark with an operation that is not current came with OpenVPN, so the protocol would have
  // changed had it been accepted.
  EXPECT_EQ(rig_.controller->active_protocol(), kWg);
}

TEST_F(ConnectionCommandsTest, RecentLocationsKeepFiveDistinctNewestFirst) {
  const Completion command = rig_.peer.RunConnectionCommand(
      [this](VpnOperationId operation) -> QCoro::Task<> {
        // After a to e the list is e, d, c, b, a. The second b moves to the front instead of being
        // added again: b, e, d, c, a. Then f comes in and a, the oldest, drops out: f, b, e, d, c.
        for (const char* id : {"a", "b", "c", "d", "e", "b", "f"}) {
          rig_.peer.SetLastConnectedLocation(kWg, id);
          // The mark of the previous round left the status at kConnected, so each round leads the
          // same operation back through kPreparing and kConnecting.
          rig_.peer.machine().Transition(operation, VpnStatus::kPreparing);
          rig_.peer.machine().Transition(operation, VpnStatus::kConnecting);
          EXPECT_TRUE(rig_.peer.MarkNativeConnected(kWg, operation, /*cached=*/true));
        }
        co_return;
      },
      VpnStatus::kPreparing);
  RunTask(command.Wait());
  EXPECT_EQ(rig_.controller->recent_location_ids(),
            (std::vector<std::string>{"f", "b", "e", "d", "c"}));
}

// A WireGuard native failure is followed by one OpenVPN attempt in the same command, only with the
// automatic preference, no forced protocol, OpenVPN here and on the location, and not when another
// session holds the runtime. The enrollment is the real one against the local account service.
TEST_F(ConnectionCommandsTest, TheFallbackToOpenVpnHappensOnceAndOnlyWhenAllowed) {
  struct Row {
    const char* name;
    VpnProtocolPreference preference;
    Location location;
    bool openvpn_available;
    std::string native_error;
    std::optional<VpnProtocol> forced;
    bool falls_back;
    bool registration_refused = false;
  };
  const std::string failed = "tunnel_start_failed";
  // The first row allows the fallback and each later one changes a single condition, so a failing
  // row points at the condition that is not respected.
  const std::vector<Row> rows = {
      {"allowed", VpnProtocolPreference::kAutomatic, kBoth, true, failed, std::nullopt, true},
      {"runtime of another session", VpnProtocolPreference::kAutomatic, kBoth, true,
       "runtime_owned_by_another_user", std::nullopt, false},
      {"WireGuard preferred", VpnProtocolPreference::kWireGuard, kBoth, true, failed, std::nullopt,
       false},
      {"forced WireGuard", VpnProtocolPreference::kAutomatic, kBoth, true, failed, kWg, false},
      {"no OpenVPN here", VpnProtocolPreference::kAutomatic, kBoth, false, failed, std::nullopt,
       false},
      {"location without OpenVPN", VpnProtocolPreference::kAutomatic, kWgOnly, true, failed,
       std::nullopt, false},
      {"the account service refused", VpnProtocolPreference::kAutomatic, kBoth, true, failed,
       std::nullopt, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new service for each row, so a device registered or a fault set in one row is unknown to
    // the next. It is declared before the rig and so outlives it, with the client's requests still
    // having their service.
    LocalServiceForClient local;
    const std::string token = SignedUpAccount(local, row.location);
    ControllerTestRig rig(local.ByName());
    ArrangeEnrolling(rig, token);
    // The enrollment itself succeeds and only the start of the tunnel fails, which is the kind of
    // failure that may lead to OpenVPN.
    rig.wireguard.Script("connect", A::Error(row.native_error, "The tunnel did not start."));
    // Scripted in every row, also where no fallback is expected: an attempt that should not happen
    // would then succeed and show up as a connected status.
    rig.openvpn.Script("getOrCreateCsr", A::Value(Csr()));
    rig.openvpn.Script("importAndConnect", A::Value(nullptr));
    if (row.registration_refused) {
      // With the registration answered by 503 the WireGuard tunnel is never started. The failure
      // is the service's and would meet OpenVPN as well, so no second protocol is tried.
      account_service::RouteFault refused{503, {}, R"({"error":"service_unavailable"})"};
      refused.instead_of_operation = true;
      local.service().Faults().Add("POST", "/v1/devices", refused);
    }
    rig.peer.SetProtocolPreference(row.preference);
    rig.peer.SetSelectedLocation(row.location);
    rig.peer.SetOpenVpnAvailable(row.openvpn_available);
    const std::optional<VpnProtocol> forced = row.forced;
    RunAdvancing(rig, rig.peer
                          .RunConnectionCommand(
                              [&rig, forced](VpnOperationId operation) {
                                return rig.peer.StartDeviceConnection(operation, forced);
                              },
                              VpnStatus::kPreparing)
                          .Wait());
    AppController& c = *rig.controller;
    EXPECT_EQ(CallsOf(rig.wireguard, "connect"), row.registration_refused ? 0u : 1u)
        << c.message().value_or("-") << ::testing::PrintToString(trace_.events());
    // The protocol shown changes with the fallback and stays on WireGuard otherwise; the
    // preference itself is not what is read here.
    EXPECT_EQ(c.connection_protocol(), row.falls_back ? kOvpn : kWg);
    // One OpenVPN attempt, whose protection is prepared anew after WireGuard's (kill switch on).
    EXPECT_EQ(CallsOf(rig.openvpn, "getOrCreateCsr"), row.falls_back ? 1u : 0u);
    EXPECT_EQ(CallsOf(rig.openvpn, "prepareConnection"), row.falls_back ? 1u : 0u);
    if (row.falls_back) {
      EXPECT_EQ(c.vpn_status(), VpnStatus::kConnected);
      EXPECT_EQ(c.active_protocol(), kOvpn);
      EXPECT_EQ(c.message(), std::nullopt);
    } else {
      EXPECT_NE(c.vpn_status(), VpnStatus::kConnected);
      // Which text appears depends on the row. What must hold in each is that the user is told
      // something, by a message or by an enrollment issue.
      EXPECT_TRUE(c.message().has_value() || c.enrollment_issue().has_value());
    }
  }
}

// A server name the desktop client cannot resolve, through the whole quick connect and the real
// enrollment: the kill switch still holding ends blocked with the resolution text; no protection
// left ends in error with the channel's own text.
TEST_F(ConnectionCommandsTest, AnUnresolvedServerNameEndsByTheProtectionLeft) {
  // The same failure in both rows; only the protection left afterwards differs, and it decides
  // between blocked and error as well as the text.
  struct Row {
    const char* name;
    bool kill_switch;
    VpnStatus status;
    std::optional<VpnProtocol> retained;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"kill switch on", true, VpnStatus::kBlocked, kWg, kEndpointResolutionKillSwitchText},
      {"kill switch off", false, VpnStatus::kError, std::nullopt,
       WireGuardPlatformErrorMessage("endpoint_resolution_failed")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LocalServiceForClient local;
    const std::string token = SignedUpAccount(local, kBoth);
    ControllerTestRig rig(local.ByName());
    ArrangeEnrolling(rig, token);
    rig.peer.SetKillSwitch(row.kill_switch);
    rig.wireguard.Script("connect",
                         A::Error("endpoint_resolution_failed", "The server name is unknown."));
    // The protection prepared for this connect is what the desktop client still reports.
    if (row.kill_switch) {
      rig.wireguard.Script("networkProtectionStatus", A::Value(ProtectionStatusValue(true, true)));
    }

    RunAdvancing(rig, rig.controller->QuickConnect());

    AppController& c = *rig.controller;
    EXPECT_EQ(CallsOf(rig.wireguard, "connect"), 1u);
    EXPECT_EQ(CallsOf(rig.wireguard, "prepareConnection"), row.kill_switch ? 1u : 0u);
    EXPECT_EQ(c.vpn_status(), row.status);
    EXPECT_EQ(c.message(), row.message);
    EXPECT_EQ(c.retained_protection_protocol(), row.retained);
    EXPECT_EQ(c.active_protocol(), std::nullopt);
    // The location offers OpenVPN too, yet the connection stays on WireGuard after this failure.
    EXPECT_EQ(c.connection_protocol(), kWg);
    EXPECT_FALSE(rig.peer.command_running());
    // The failure was used up when the connect ended, so a later command does not start with an
    // old one.
    EXPECT_EQ(rig.peer.pending_native_failure_code(), std::nullopt);
  }
}

// What fails on the road outside the enrollment's own handling (here, taking the other tunnel down)
// ends in error with the protocol's text, and a retained protection is looked for.
TEST_F(ConnectionCommandsTest, AFailureOutsideTheEnrollmentEndsInErrorWithItsText) {
  // The call that fails goes to OpenVPN, but the texts and the events are WireGuard's: they follow
  // the protocol being connected, not the tunnel that refused to go down.
  struct Row {
    const char* name;
    A answer;
    std::string message;
    std::string event;
  };
  const std::vector<Row> rows = {
      {"channel error", A::Error("permission_denied", "denied"),
       "Windows n’a pas autorisé l’opération WireGuard demandée.",
       "wireguard connection_failed permission_denied"},
      {"anything else", A::NotImplemented(), kWireGuardUnidentifiedErrorText,
       "wireguard connection_failed unexpected_error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Emptied before the row runs, so the event looked for at the end was traced by this row.
    trace_.Clear();
    ControllerTestRig rig;
    ArrangeReady(rig);
    // An active OpenVPN with WireGuard preferred forces the road to take the other tunnel down
    // first, which is where the failure is placed.
    rig.peer.SetActiveProtocol(kOvpn);
    rig.peer.SetProtocolPreference(VpnProtocolPreference::kWireGuard);
    rig.openvpn.Script("disconnect", row.answer);
    // Still up whenever probed: the disconnect is not recovered.
    rig.openvpn.Script("isConnected", A::Value(true));
    RunAdvancing(rig, rig.peer
                          .RunConnectionCommand(
                              [&rig](VpnOperationId operation) {
                                return rig.peer.StartDeviceConnection(operation, std::nullopt);
                              },
                              VpnStatus::kPreparing)
                          .Wait());
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kError);
    EXPECT_EQ(rig.controller->message(), row.message);
    // With the old tunnel possibly still up nothing is enrolled, so the two are never brought up
    // side by side.
    EXPECT_EQ(Enrolled(rig), 0u);
    EXPECT_GE(CallsOf(rig.wireguard, "networkProtectionStatus"), 1u);
    // Searched as a whole event, so the failure code is checked along with the name: an answer
    // without a channel error is traced as unexpected_error.
    EXPECT_NE(std::find(trace_.events().begin(), trace_.events().end(), row.event),
              trace_.events().end())
        << ::testing::PrintToString(trace_.events());
    EXPECT_FALSE(rig.peer.command_running());
  }
}

TEST_F(ConnectionCommandsTest, AnotherTunnelIsTakenDownBeforeTheChosenOneComesUp) {
  rig_.peer.SetActiveProtocol(kOvpn);
  rig_.peer.SetProtocolPreference(VpnProtocolPreference::kWireGuard);
  // Holding the first call of the enrollment stops the connect right after the old tunnel should
  // be gone, which turns the order of the two steps into something the test can see.
  rig_.wireguard.Script("getOrCreatePublicKey", A::Late());
  Started connect(rig_.peer
                      .RunConnectionCommand(
                          [this](VpnOperationId operation) {
                            return rig_.peer.StartDeviceConnection(operation, std::nullopt);
                          },
                          VpnStatus::kPreparing)
                      .Wait());
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_.wireguard.HeldCount() == 1; }));
  EXPECT_EQ(CallsOf(rig_.openvpn, "disconnect"), 1u);
  // The chosen protocol was not active, so only the other one is asked to disconnect.
  EXPECT_EQ(CallsOf(rig_.wireguard, "disconnect"), 0u);
  rig_.wireguard.TakeHeld("getOrCreatePublicKey")
      ->Error("wireguard_key_unavailable", "No key.", std::nullopt);
  ASSERT_TRUE(connect.Finish());
}

TEST_F(ConnectionCommandsTest, TheStartupReconnectRunsAsACommandAndBringsTheProtocolBack) {
  // The situation found at start-up: traffic is blocked by a protection that an earlier tunnel
  // left, and the channel confirms it when asked.
  rig_.peer.SetStatus(VpnStatus::kBlocked);
  rig_.peer.SetRetainedProtocol(kWg);
  rig_.wireguard.Script("networkProtectionStatus", A::Value(ProtectionStatusValue(true, true)));
  rig_.wireguard.Script("reconnect", A::Value(true));
  // Runs through the command road like a user's connect, so it takes an operation and the command
  // slot and must give both back, which the last two expectations check.
  RunTask(rig_.peer.RunStartupReconnectCommand(kWg));
  EXPECT_EQ(rig_.controller->vpn_status(), VpnStatus::kConnected);
  EXPECT_EQ(rig_.controller->active_protocol(), kWg);
  EXPECT_EQ(CallsOf(rig_.wireguard, "reconnect"), 1u);
  EXPECT_EQ(rig_.peer.machine().active_operation(), std::nullopt);
  EXPECT_FALSE(rig_.peer.command_running());
}

// Exit has a narrower rule than IsBusy(). An install holds the window open until it is launched;
// after that closing is allowed although the controller still counts as busy. A running command
// then makes exit wait again, launched or not.
TEST_F(ConnectionCommandsTest, ALaunchedInstallDoesNotKeepTheUserFromClosing) {
  AppController& c = controller();
  rig_.peer.SetUpdateInstalling(true);
  EXPECT_TRUE(c.IsBusyForExit());
  rig_.peer.SetUpdateLaunched(true);
  EXPECT_FALSE(c.IsBusyForExit());
  EXPECT_TRUE(c.IsBusy());
  rig_.peer.SetCommandRunning(true);
  EXPECT_TRUE(c.IsBusyForExit());
}

}  // namespace
}  // namespace kivovpn::app::testing
