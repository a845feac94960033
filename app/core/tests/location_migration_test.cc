// Moving this computer's OpenVPN device to another location against the local account service
// (real HTTPS on loopback) in virtual time: the clock is advanced, then the test waits for the
// request in the service's log. The desktop client's store is a map the tests share between
// controllers, so a marker one controller saved is what the next one resumes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/model/location_migration_marker.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using account_service::LoggedRequest;
using account_service::RouteFault;
using std::chrono::milliseconds;
using std::chrono::seconds;
using A = ScriptedAnswer;

// The same address and password seed the account and log in to it; the address also goes into the
// profile given to the controller.
constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";
constexpr char kFrankfurt[] = "fra-1";
constexpr char kParis[] = "par-1";
// Listed in the controller's catalogue but never added to the service. The test that uses it
// expects the change to stop before a migration is requested.
constexpr char kOpenVpnOnly[] = "ams-1";
constexpr char kLyon[] = "lyo-1";  // the service blocks migrations there
// The store key of the marker. The tests read, erase and plant the entry under it directly, so it
// must be the key the controller uses.
constexpr char kMarkerKey[] = "location_migration_state";
constexpr char kKillSwitchContinuesText[] =
    "Le changement de serveur continue. Le kill switch bloque le trafic jusqu’à la reconnexion ou "
    "une déconnexion explicite.";
constexpr char kCannotContinueText[] =
    "Le changement de serveur ne peut pas être poursuivi. Actualisez les emplacements puis "
    "réessayez.";
constexpr char kFinishedText[] = "Serveur modifié. Vous pouvez maintenant vous connecter.";
constexpr char kAbandonedText[] =
    "Le changement de serveur continue. Ouvrez l’application plus tard pour le reprendre.";
constexpr char kIncompatibleText[] =
    "Cet emplacement n’est pas compatible avec le protocole choisi. Sélectionnez un autre "
    "emplacement.";

// The name serves as both city and display name. It is copied into the city first and moved only
// afterwards; in the other order the city could be left empty. The country is the same for every
// entry, as no test here looks at it.
Location CatalogueEntry(std::string id, std::string name,
                        std::vector<VpnProtocol> protocols = {VpnProtocol::kWireGuard,
                                                              VpnProtocol::kOpenVpn}) {
  Location location;
  location.id = std::move(id);
  location.city = name;
  location.country_code = "FR";
  location.display_name = std::move(name);
  location.supported_protocols = std::move(protocols);
  location.supported_ip_families = {IpFamily::kIpv4};
  return location;
}

// Refusal(409, "location_migration_conflict") answers with the body
// {"error":"location_migration_conflict"}. The code is pasted in without escaping, so it must not
// contain quotes or backslashes.
RouteFault Refusal(int status, const std::string& code,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  RouteFault fault{status, std::move(headers), R"({"error":")" + code + R"("})"};
  // The refusal takes the place of the operation, so a refused start creates no migration. The
  // faults built inside the tests leave this unset, because there the service should do its work
  // and only the reply is altered.
  fault.instead_of_operation = true;
  return fault;
}

// The desktop client's store as a map of texts, kept by the test across controllers. A key named
// in `refused_writes` fails to be written.
struct SharedStore {
  std::map<std::string, std::string> entries;
  std::vector<std::string> refused_writes;

  // The answers keep a pointer to this store, so it must stay in place and outlive the end it
  // serves. Several ends can be served in turn from the same entries, which is how a marker passes
  // from one controller to the next.
  void ServeOn(ScriptedChannelEnd& end) {
    // All three calls name their entry by a text under "key". The answers capture this helper by
    // value because they run long after ServeOn has returned.
    const auto key_of = [](const codec::TypedValue& arguments) {
      return *arguments.AsMap()->at(codec::TypedValue("key")).AsString();
    };
    end.Script("read", A::Computed([this, key_of](const codec::TypedValue& arguments) {
                 const auto found = entries.find(key_of(arguments));
                 // A key that was never written answers null, not an error.
                 return found == entries.end() ? A::Value(nullptr) : A::Value(found->second);
               }));
    end.Script("write", A::Computed([this, key_of](const codec::TypedValue& arguments) {
                 const std::string key = key_of(arguments);
                 // The refusal comes before the entry is touched, so an older value under the key
                 // stays. The list is consulted at each write, so a test can fill it after the rig
                 // is built.
                 if (std::count(refused_writes.begin(), refused_writes.end(), key) > 0) {
                   return A::Error("storage_failure", "The store refused.");
                 }
                 entries[key] = *arguments.AsMap()->at(codec::TypedValue("value")).AsString();
                 return A::Value(nullptr);
               }));
    end.Script("delete", A::Computed([this, key_of](const codec::TypedValue& arguments) {
                 // Erasing a key that is absent succeeds too.
                 entries.erase(key_of(arguments));
                 return A::Value(nullptr);
               }));
  }
  // Reads the entry through the model's own decoder, so the tests compare fields and do not depend
  // on how the marker is encoded.
  std::optional<StoredLocationMigration> Marker() const {
    const auto found = entries.find(kMarkerKey);
    if (found == entries.end()) return std::nullopt;
    return DecodeLocationMigrationMarker(std::string_view(found->second));
  }
};

// Each test gets its own service, account, store and registered device. The rig is the one part
// that is replaced during a test: dropping it and calling MakeRig plays a restart of the client,
// while the service and the store keep what they know.
class LocationMigrationTest : public ::testing::Test {
 protected:
  // The order matters: the login needs the account, the device registration needs the token and
  // the Frankfurt location, and MakeRig needs the user and device ids.
  LocationMigrationTest() {
    RequireCoreApplication();
    account_service::AccountState& state = local_.service().State();
    state.AddAccount({kEmail, kPassword, "Ada"});
    state.AddLocation({kFrankfurt, "Frankfurt", "DE", "Frankfurt 1"});
    state.AddLocation({kParis, "Paris", "FR", "Paris 1"});
    account_service::LocationSeed blocking{kLyon, "Lyon", "FR", "Lyon 1"};
    // Makes a migration to Lyon end as blocked, which the test of blocked migrations relies on.
    blocking.blocks_migrations = true;
    state.AddLocation(blocking);
    local_.Start();
    // The login itself goes out with an empty token, as token_ is filled only from its reply.
    // Later calls through Handle carry the token.
    token_ = Handle("POST", {"v1", "auth", "login"},
                    nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump())
                 .body->at("access_token")
                 .get<std::string>();
    // The client's store holds the same token, so the controller's session and the direct calls
    // below belong to one account.
    store_.entries["access_token"] = token_;
    // The start-up proves the token, so the profile must be the service's own.
    user_id_ = Handle("GET", {"v1", "me"}).body->at("user_id").get<std::string>();
    // 43 letters and one "=" make 44 characters, the base64 length of the 32 bytes of a WireGuard
    // public key.
    device_id_ = RegisterDevice(std::string(43, 'A') + "=");
    rig_ = MakeRig();
  }
  // The controller must go before the service, the store and the trace it works with. As the last
  // member it would be destroyed first anyway; the explicit reset keeps that true if the members
  // are reordered.
  ~LocationMigrationTest() override { rig_.reset(); }

  // Runs an operation directly on the service's state, without a connection. The token is read at
  // the time of the call, so it is the current one.
  account_service::ServiceReply Handle(std::string method, std::vector<std::string> path,
                                       std::string body = "") {
    return local_.service().State().Handle({std::move(method), std::move(path), token_, body});
  }

  // A device of the account at Frankfurt.
  std::string RegisterDevice(const std::string& public_key) {
    const nlohmann::json registration{
        {"name", "Ada’s PC"}, {"public_key", public_key}, {"location_id", kFrankfurt}};
    return Handle("POST", {"v1", "devices"}, registration.dump())
        .body->at("device_id")
        .get<std::string>();
  }

  // A controller signed in as the account, bound to the device, with the catalogue loaded, an
  // OpenVPN preference and the kill switch on.
  std::unique_ptr<ControllerTestRig> MakeRig() {
    // The controller's state is set through the peer and not by a start-up, so a rig is ready at
    // once and has made no start-up requests. The test of resuming at start-up calls Initialize
    // itself.
    auto rig = std::make_unique<ControllerTestRig>(local_.ByName());
    store_.ServeOn(rig->store);
    AppControllerPeer& peer = rig->peer;
    peer.SetProfile(UserProfile{.user_id = user_id_, .email = kEmail, .first_name = "Ada"});
    peer.SetCurrentDeviceId(device_id_);
    peer.SetLocations({CatalogueEntry(kFrankfurt, "Frankfurt 1"), CatalogueEntry(kParis, "Paris 1"),
                       CatalogueEntry(kOpenVpnOnly, "Amsterdam 1", {VpnProtocol::kOpenVpn}),
                       CatalogueEntry(kLyon, "Lyon 1")});
    // The selection matches where the service has the device, so choosing Paris is a real move,
    // and a selection still at Frankfurt shows that a move has not finished.
    peer.SetSelectedLocation(CatalogueEntry(kFrankfurt, "Frankfurt 1"));
    peer.SetProtocolPreference(VpnProtocolPreference::kOpenVpn);
    peer.SetOpenVpnAvailable(true);
    peer.SetKillSwitch(true);
    // Both tunnels accept a suspension, so a test can tell from the recorded calls which one was
    // suspended, or that none was.
    for (ScriptedChannelEnd* tunnel : {&rig->openvpn, &rig->wireguard}) {
      tunnel->Script("prepareConnection", A::Value(nullptr));
      tunnel->Script("suspendForMigration", A::Value(nullptr));
    }
    return rig;
  }

  // Connected over `protocol` at Frankfurt, as a finished connect leaves it.
  void ConnectedAtFrankfurt(VpnProtocol protocol) {
    // Only the state is set; no connect runs. A "connection_started" event seen later therefore
    // comes from the controller's own reconnect.
    AppControllerPeer& peer = rig_->peer;
    peer.SetStatus(VpnStatus::kConnected);
    peer.SetActiveProtocol(protocol);
    peer.SetConnectedLocation(kFrankfurt, 0);
    ScriptedChannelEnd& end = protocol == VpnProtocol::kOpenVpn ? rig_->openvpn : rig_->wireguard;
    // The protection status is scripted on the connected protocol's end alone. A test that starts
    // without a tunnel and needs this answer has to script it itself.
    end.Script("networkProtectionStatus", A::Value(ProtectionStatusValue(true, true)));
  }

  std::string MigrationsPath() const {
    // Built from the current device id, so it has to be asked for again after a test registers
    // another device.
    return "/v1/devices/" + device_id_ + "/location-migrations";
  }
  std::string PollPath() const {
    // Valid only while the controller has a migration. The tests therefore keep the path in a
    // constant before the polls that may end it.
    return MigrationsPath() + "/" + controller().location_migration()->migration_id;
  }
  size_t RequestsTo(const std::string& method, const std::string& path) {
    // Works on one copy of the log, so begin and end belong to the same list even if a request
    // arrives meanwhile. The count covers everything since the log was last cleared, so tests
    // compare it with an earlier count or expect a small total.
    const std::vector<LoggedRequest> entries = local_.service().Log().Entries();
    return std::count_if(entries.begin(), entries.end(), [&](const LoggedRequest& request) {
      return request.method == method && request.target == path;
    });
  }
  // Moves virtual time on by `by`; when that arms a poll, waits for its request and its end.
  void AdvanceAndAwaitPoll(milliseconds by, const std::string& path) {
    // Counted before the clock moves, because the request may go out as soon as the timer fires.
    // Exactly one more poll is expected; a step that caused none would time out here.
    const size_t before = RequestsTo("GET", path);
    rig_->timers.Advance(by);
    ASSERT_TRUE(TurnLoopUntil([&] { return RequestsTo("GET", path) == before + 1; }));
    // The log shows that the service received the request, not that the controller has handled the
    // reply. Checks made before this wait could still see the old state.
    ASSERT_TRUE(TurnLoopUntil([&] { return !controller().isPollingMigration(); }));
    // A poll that found the migration ready finishes it in a command of its own.
    ASSERT_TRUE(TurnLoopUntil([&] { return !peer().command_running(); }));
  }

  // Prepares and confirms a change to Paris from an OpenVPN tunnel at Frankfurt.
  void StartMigrationToParis() {
    // The tunnel is up, so the preparation asks for confirmation. A failed assertion leaves this
    // helper before the confirmation, but the calling test goes on.
    ConnectedAtFrankfurt(VpnProtocol::kOpenVpn);
    ASSERT_EQ(RunTask(controller().PrepareLocationChange(CatalogueEntry(kParis, "Paris 1"))),
              LocationChangePreparation::kConfirmationRequired);
    // Returns once the start has been handled. The polls hang on the rig's virtual timers, so none
    // is sent until a test advances them.
    RunTask(controller().ConfirmPreparedLocationChange());
  }

  // Looked up through the current rig each time, so it follows a replaced rig. A reference kept
  // across MakeRig would dangle.
  AppController& controller() const { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }

  RecordedTrace trace_;
  LocalServiceForClient local_;
  SharedStore store_;
  std::string token_;
  std::string user_id_;
  // The device that the paths and the rig refer to. The test of the poll waits replaces it for
  // each case and must then build a new rig.
  std::string device_id_;
  std::unique_ptr<ControllerTestRig> rig_;
};

// The service goes one step further at each poll: after the start access is being withdrawn at
// Frankfurt, the poll at 2 seconds finds the move activating, and the one at 4 seconds finds it
// ready.
TEST_F(LocationMigrationTest, ARunToReadyMovesTheSelectionAndReconnectsOverOpenVpnUnchecked) {
  StartMigrationToParis();

  // The tunnel was suspended under the kill switch, and the migration started and marked.
  EXPECT_EQ(rig_->openvpn.ArgumentsOf("suspendForMigration").size(), 1u);
  EXPECT_EQ(RequestsTo("POST", MigrationsPath()), 1u);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kBlocked);
  EXPECT_EQ(controller().message(), kKillSwitchContinuesText);
  EXPECT_EQ(controller().active_protocol(), std::nullopt);
  EXPECT_EQ(controller().migration_progress(), "Retrait de l’accès à Frankfurt 1…");
  ASSERT_TRUE(store_.Marker().has_value());
  // The marker names the migration, the device, the target and the user. The device and the user
  // are what a later resume needs to leave another one's marker alone.
  EXPECT_EQ(*store_.Marker(),
            (StoredLocationMigration{controller().location_migration()->migration_id, device_id_,
                                     kParis, user_id_}));
  EXPECT_TRUE(controller().LocationMigrationActive());

  // Kept now, because the second poll ends the migration that PollPath reads.
  const std::string poll = PollPath();
  AdvanceAndAwaitPoll(seconds(2), poll);
  EXPECT_EQ(controller().migration_progress(), "Activation sur Paris 1…");

  // Ready: the finish reloads the device list once; the reconnect skips the location check,
  // which would reload it again.
  const size_t refreshes_before = RequestsTo("GET", "/v1/devices");
  AdvanceAndAwaitPoll(seconds(2), poll);
  EXPECT_EQ(RequestsTo("GET", "/v1/devices") - refreshes_before, 1u);
  EXPECT_FALSE(controller().location_migration().has_value());
  EXPECT_EQ(controller().migration_progress(), kFinishedText);
  // The selection, the known place of the device and the stored choice must all move together. If
  // one stayed at Frankfurt, the next connection would take the device to be in the wrong place.
  EXPECT_EQ(peer().selected_location()->id, kParis);
  EXPECT_EQ(peer().last_device_location()->id, kParis);
  EXPECT_EQ(store_.entries["selected_location"], kParis);
  EXPECT_EQ(store_.Marker(), std::nullopt);
  EXPECT_EQ(peer().destination_protocol(), std::nullopt);
  EXPECT_EQ(controller().connection_protocol(), VpnProtocol::kOpenVpn);
  // Nothing in the test asks for a connection, so this event shows that the finish reconnects by
  // itself.
  EXPECT_THAT(trace_.events(), ::testing::Contains("openvpn connection_started -"));
  EXPECT_FALSE(peer().migration_poll_armed());
}

// A migration found ready while the command runner would not finish it (a runtime verification
// pending) is polled again, and finished once the runner takes commands.
TEST_F(LocationMigrationTest, AReadyMigrationTheRunnerRefusesIsFinishedAtALaterPoll) {
  StartMigrationToParis();
  const std::string poll = PollPath();
  AdvanceAndAwaitPoll(seconds(2), poll);
  // Set after the first poll, so the next one finds the migration ready but cannot start the
  // command that finishes it.
  peer().SetVerificationPending(true);
  AdvanceAndAwaitPoll(seconds(2), poll);
  // Nothing of the finish may have happened yet: the migration is kept, another poll is armed and
  // the selection has not moved.
  EXPECT_TRUE(controller().location_migration().has_value());
  EXPECT_TRUE(peer().migration_poll_armed());
  EXPECT_EQ(peer().selected_location()->id, kFrankfurt);

  peer().SetVerificationPending(false);
  rig_->timers.Advance(seconds(2));
  // Waits for the migration to disappear and then for the command that removed it to end, since
  // the command may still have work to do after the first of these.
  ASSERT_TRUE(TurnLoopUntil([&] { return !controller().location_migration().has_value(); }));
  ASSERT_TRUE(TurnLoopUntil([&] { return !peer().command_running(); }));
  EXPECT_EQ(controller().migration_progress(), kFinishedText);
  EXPECT_EQ(peer().selected_location()->id, kParis);
  EXPECT_EQ(store_.Marker(), std::nullopt);
}

// The service's wait, clamped to 1..120 seconds: a poll is armed neither earlier nor later.
TEST_F(LocationMigrationTest, PollsFollowTheClampedRetryAfter) {
  // A fault that is left empty means the service's own reply, whose wait is 2 seconds. That is why
  // the first case polls after 1 second and then after 2.
  struct Case {
    std::string name;
    std::optional<RouteFault> start_fault;  // on the start's reply
    std::optional<RouteFault> poll_fault;   // on the first poll's reply
    milliseconds first_poll;
    milliseconds second_poll;
    std::optional<std::string> message_after_first_poll;
  };
  // Without a status or a body the fault only adds the header, so the start still succeeds.
  RouteFault retry_zero{std::nullopt, {{"Retry-After", "0"}}};
  const std::vector<Case> cases = {
      {"a wait of 0 polls after a second", retry_zero, std::nullopt, seconds(1), seconds(2),
       std::nullopt},
      {"a 503 asking 300 s polls after 120 s, the migration kept", std::nullopt,
       Refusal(503, "service_unavailable", {{"Retry-After", "300"}}), seconds(2), seconds(120),
       "La progression du changement de serveur est momentanément indisponible."},
  };
  char key = 'E';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old controller goes first, so it cannot poll while its faults, marker and device are
    // removed.
    rig_.reset();
    local_.service().Faults().Clear();
    // The store outlives the rig, so the marker of the case before has to be taken out by hand.
    store_.entries.erase(kMarkerKey);
    // A device of its own per case: the service's migration of the case before goes with its
    // device.
    Handle("DELETE", {"v1", "devices", device_id_});
    // Gives each device a key of its own: 'E' becomes 'I' for the first case and 'M' for the
    // second. The step is 4 because the last letter before "=" carries only four bits of data, so
    // its value must be a multiple of 4; 'I' is 8 and 'M' is 12.
    key = static_cast<char>(key + 4);
    device_id_ = RegisterDevice(std::string(43, key) + "=");
    rig_ = MakeRig();
    // The path contains the new device id, so the fault can be added only after the registration,
    // and it must be in place before the start.
    if (c.start_fault) local_.service().Faults().Add("POST", MigrationsPath(), *c.start_fault);

    StartMigrationToParis();
    ASSERT_TRUE(controller().location_migration().has_value());
    const std::string poll = PollPath();
    // The poll's path contains the migration id, which exists only once the start has answered.
    if (c.poll_fault) local_.service().Faults().Add("GET", poll, *c.poll_fault);

    // Stops one millisecond short of the expected wait and finds no request; the last millisecond
    // must then bring the poll. For a wait of 120 seconds this is 119,999 ms and then 1 ms, so a
    // poll that is early or late is noticed.
    rig_->timers.Advance(c.first_poll - milliseconds(1));
    SettleLoop();
    EXPECT_EQ(RequestsTo("GET", poll), 0u);
    AdvanceAndAwaitPoll(milliseconds(1), poll);
    EXPECT_TRUE(controller().location_migration().has_value());
    EXPECT_EQ(controller().migration_message(), c.message_after_first_poll);

    rig_->timers.Advance(c.second_poll - milliseconds(1));
    // Lets the loop handle what is pending, so that a poll armed too early would show in the
    // count.
    SettleLoop();
    EXPECT_EQ(RequestsTo("GET", poll), 1u);
    AdvanceAndAwaitPoll(milliseconds(1), poll);
  }
}

// The polls fall at 2, 62 and 122 seconds. The second is still within the 120 seconds and arms
// another; the third is past them and ends the polling.
TEST_F(LocationMigrationTest, AMigrationStillActivatingAfter120SecondsIsLeftToTheMarker) {
  StartMigrationToParis();
  const std::string poll = PollPath();
  // Every poll answers "activating" with a wait of 60 seconds.
  nlohmann::ordered_json activating{
      {"migration_id", controller().location_migration()->migration_id},
      {"device_id", device_id_},
      {"source_location_id", kFrankfurt},
      {"target_location_id", kParis},
      {"status", "activating"},
      {"retry_after_seconds", 60}};
  RouteFault still{std::nullopt, {}, activating.dump()};
  // More replies than the three polls need, so the service never gets to report its real progress.
  still.times = 10;
  local_.service().Faults().Add("GET", poll, still);

  AdvanceAndAwaitPoll(seconds(2), poll);
  AdvanceAndAwaitPoll(seconds(60), poll);
  EXPECT_TRUE(peer().migration_poll_armed());
  AdvanceAndAwaitPoll(seconds(60), poll);

  EXPECT_EQ(controller().migration_progress(), kAbandonedText);
  EXPECT_FALSE(peer().migration_poll_armed());
  EXPECT_FALSE(controller().isPollingMigration());
  // The marker stays, so a later start of the client can take the migration up again.
  EXPECT_TRUE(store_.Marker().has_value());
  // Ten times the last wait passes without another request, so the polling has really ended and is
  // not just slower.
  rig_->timers.Advance(seconds(600));
  SettleLoop();
  EXPECT_EQ(RequestsTo("GET", poll), 3u);
}

// The blocked status arrives with the second poll, where a move to Paris would be ready. The
// migration stays visible with that status but no longer counts as active.
TEST_F(LocationMigrationTest, ABlockedMigrationStopsPollingAndNoLongerHoldsNewChanges) {
  ConnectedAtFrankfurt(VpnProtocol::kOpenVpn);
  ASSERT_EQ(RunTask(controller().PrepareLocationChange(CatalogueEntry(kLyon, "Lyon 1"))),
            LocationChangePreparation::kConfirmationRequired);
  RunTask(controller().ConfirmPreparedLocationChange());
  const std::string poll = PollPath();

  AdvanceAndAwaitPoll(seconds(2), poll);
  AdvanceAndAwaitPoll(seconds(2), poll);

  EXPECT_EQ(controller().location_migration()->status, LocationMigrationStatus::kBlocked);
  EXPECT_FALSE(controller().LocationMigrationActive());
  EXPECT_EQ(controller().migration_progress(), std::nullopt);
  EXPECT_EQ(controller().migration_message(),
            "Le changement de serveur nécessite une intervention. Réessayez plus tard ou contactez "
            "l’assistance.");
  EXPECT_FALSE(peer().migration_poll_armed());
  // No tunnel is up after the suspension, so the new choice is taken locally without a
  // confirmation. While the migration counted as active it would have held this change back.
  EXPECT_EQ(RunTask(controller().PrepareLocationChange(CatalogueEntry(kParis, "Paris 1"))),
            LocationChangePreparation::kSelectedLocally);
}

TEST_F(LocationMigrationTest, ANewControllerResumesTheMarkersMigrationAtStartUp) {
  StartMigrationToParis();
  // Read before the rig is replaced, as it belongs to the old controller.
  const std::string migration_id = controller().location_migration()->migration_id;
  // The new rig is built before the assignment destroys the old one. The new controller knows
  // nothing of the migration; only the store and the service do.
  rig_ = MakeRig();
  // The start-up reads the device id from the store, while MakeRig sets it only on the controller.
  store_.entries["current_device_id"] = device_id_;

  // The start-up resumes it once the device list is loaded.
  RunTask(controller().Initialize());
  ASSERT_TRUE(controller().initialized());

  ASSERT_TRUE(controller().location_migration().has_value());
  EXPECT_EQ(controller().location_migration()->migration_id, migration_id);
  // The resume asks the service once, and that question moves the migration on just as a first
  // poll does, from withdrawing to activating.
  EXPECT_EQ(controller().location_migration()->status, LocationMigrationStatus::kActivating);
  EXPECT_EQ(controller().migration_target()->id, kParis);
  EXPECT_EQ(controller().migration_progress(), "Activation sur Paris 1…");
  EXPECT_TRUE(peer().migration_poll_armed());
}

// The three cases run on one controller. A marker is followed only if both its user and its device
// are the current ones; otherwise it is left in the store without asking the service.
TEST_F(LocationMigrationTest, AResumeLeavesForeignMarkersAndAdoptsTheDeviceWhenTheMigrationIsGone) {
  struct Case {
    std::string name;
    std::string user;
    bool own_device;
    bool resumed;  // asked the service
  };
  const std::vector<Case> cases = {
      {"another user's marker", "user-2", true, false},
      {"another device's marker", user_id_, false, false},
      {"a migration the service no longer knows", user_id_, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case then counts its own requests only.
    local_.service().Log().Clear();
    // Selects a place where the device is not, so the test can see whether the resume put the
    // selection back to Frankfurt.
    peer().SetSelectedLocation(CatalogueEntry(kParis, "Paris 1"));
    const StoredLocationMigration marker{"mig-gone", c.own_device ? device_id_ : "dev-other",
                                         kParis, c.user};
    store_.entries[kMarkerKey] = EncodeLocationMigrationMarker(marker);

    RunTask(peer().ResumeStoredLocationMigration());

    // Built from the marker's own device, so a question about another device's migration would be
    // counted as well.
    const std::string path = "/v1/devices/" + marker.device + "/location-migrations/mig-gone";
    EXPECT_EQ(RequestsTo("GET", path), c.resumed ? 1u : 0u);
    EXPECT_FALSE(controller().location_migration().has_value());
    if (c.resumed) {
      // 404 "not_found": the device is where the service has it, and the marker goes.
      EXPECT_EQ(store_.Marker(), std::nullopt);
      EXPECT_EQ(peer().selected_location()->id, kFrankfurt);
      EXPECT_EQ(store_.entries["selected_location"], kFrankfurt);
      EXPECT_EQ(peer().last_device_location()->id, kFrankfurt);
    } else {
      // The marker may still serve the user or device it belongs to, so it is neither deleted nor
      // changed.
      EXPECT_EQ(store_.Marker(), marker);
      EXPECT_EQ(peer().selected_location()->id, kParis);
    }
  }
}

// What a refused start leaves: the migration and its target cleared, the text of the refusal,
// and the status back to where no tunnel is up.
TEST_F(LocationMigrationTest, ARefusedStartClearsTheMigrationWithItsText) {
  // The cases share one controller, so the session epoch is compared as a difference, and the
  // status and the target are set afresh for each.
  struct Case {
    std::string name;
    RouteFault refusal;
    std::optional<std::string> migration_message;
    int session_expiries;
    std::optional<int64_t> incident_status;  // none: an account condition, not reported
  };
  const std::vector<Case> cases = {
      {"a conflict", Refusal(409, "location_migration_conflict"), kCannotContinueText, 0, 409},
      {"the target down", Refusal(503, "target_unavailable"),
       "Le serveur cible est momentanément indisponible. Votre appareil reste sur son emplacement "
       "actuel.",
       0, 503},
      {"another code", Refusal(400, "bad_thing"),
       "Le changement de serveur est momentanément indisponible. Réessayez plus tard.", 0, 400},
      {"the session over", Refusal(401, "unauthorized"), std::nullopt, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_.service().Faults().Add("POST", MigrationsPath(), c.refusal);
    const int64_t expiries_before = controller().session_epoch();
    // Sets up by hand what a confirmed change would have prepared, as the start is called here
    // without the preparation.
    peer().SetStatus(VpnStatus::kDisconnected);
    peer().SetMigrationTarget(CatalogueEntry(kParis, "Paris 1"));

    // The start needs the id of a running operation, so it runs inside a connection command. Wait
    // lets the command end before anything is checked.
    RunTask(peer()
                .RunConnectionCommand(
                    [this](VpnOperationId operation) {
                      return peer().StartPreparedLocationMigration(operation, std::nullopt,
                                                                   VpnProtocol::kOpenVpn);
                    },
                    VpnStatus::kPreparing)
                .Wait());

    EXPECT_FALSE(controller().location_migration().has_value());
    EXPECT_FALSE(controller().migration_target().has_value());
    EXPECT_EQ(controller().migration_progress(), std::nullopt);
    // The expired session names no text here, so its message is not compared.
    if (c.migration_message) {
      EXPECT_EQ(controller().migration_message(), c.migration_message);
    }
    EXPECT_EQ(controller().session_epoch() - expiries_before, c.session_expiries);
    // The refusal is an incident of the location's refresh at once, not the command's error.
    const std::optional<DiagnosticError>& reported =
        controller().diagnostics().last_terminal_error();
    if (c.incident_status) {
      ASSERT_TRUE(reported.has_value());
      EXPECT_EQ(reported->operation(), "refresh");
      EXPECT_EQ(reported->stage(), "enrollment");
      EXPECT_EQ(reported->domain(), "api");
      EXPECT_EQ(reported->http_status(), c.incident_status);
    } else {
      // The incident of the case before may still be the last one, so this only rules out one with
      // status 401.
      EXPECT_FALSE(reported && reported->http_status() == 401);
    }
    EXPECT_EQ(peer().last_diagnostic_error(), std::nullopt);
    // A session that ended during the command has the tunnel's state read again once the
    // command ended, in the background: the status settles on that reading.
    EXPECT_TRUE(
        TurnLoopUntil([this] { return controller().vpn_status() == VpnStatus::kDisconnected; }));
    // Nothing was started, so there must be nothing for a later start-up to resume.
    EXPECT_EQ(store_.Marker(), std::nullopt);
  }
}

TEST_F(LocationMigrationTest, AMarkerThatCannotBeSavedLeavesTheMigrationRunningWithItsText) {
  // Only the marker is refused; the other writes still succeed. The migration has already started
  // at the service by then, so the controller cannot treat the failure as a refused start.
  store_.refused_writes = {kMarkerKey};

  StartMigrationToParis();

  constexpr char kUnsavedText[] =
      "Le changement a bien démarré, mais sa reprise locale n’a pas pu être enregistrée. Laissez "
      "l’application ouverte jusqu’à la fin.";
  EXPECT_TRUE(controller().LocationMigrationActive());
  EXPECT_EQ(controller().migration_message(), kUnsavedText);
  // The kept protection tells the same.
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kBlocked);
  EXPECT_EQ(controller().message(), kUnsavedText);
  // The polling does not depend on the marker. Only a resume after a restart would, which is why
  // the text asks to leave the application open.
  EXPECT_TRUE(peer().migration_poll_armed());
}

// The compatibility check has to come before the suspension: once the tunnel is down, an
// impossible change would have cost the user the connection.
TEST_F(LocationMigrationTest, AChangeToAnOpenVpnOnlyLocationWithoutOpenVpnKeepsTheTunnel) {
  peer().SetProtocolPreference(VpnProtocolPreference::kWireGuard);
  ConnectedAtFrankfurt(VpnProtocol::kWireGuard);
  ASSERT_EQ(RunTask(controller().PrepareLocationChange(
                CatalogueEntry(kOpenVpnOnly, "Amsterdam 1", {VpnProtocol::kOpenVpn}))),
            LocationChangePreparation::kConfirmationRequired);
  // OpenVPN goes away between the preparation and the confirmation, so the answer given earlier no
  // longer holds and the confirmation must check again.
  peer().SetOpenVpnAvailable(false);

  RunTask(controller().ConfirmPreparedLocationChange());

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  EXPECT_EQ(controller().active_protocol(), VpnProtocol::kWireGuard);
  EXPECT_EQ(controller().message(), kIncompatibleText);
  EXPECT_FALSE(controller().migration_target().has_value());
  // Neither the tunnel nor the service was touched, so the device and the connection are as
  // before.
  EXPECT_TRUE(rig_->wireguard.ArgumentsOf("suspendForMigration").empty());
  EXPECT_EQ(RequestsTo("POST", MigrationsPath()), 0u);
}

TEST_F(LocationMigrationTest, APreparationAnswersByStateAndProtocol) {
  // "target_kept" tells whether the target outlives the preparation: it does when a confirmation
  // is awaited, and over OpenVPN without a tunnel, where the next connection carries out the move.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string location;
    LocationChangePreparation answer;
    bool target_kept;
  };
  const std::vector<Case> cases = {
      {"busy", [this] { peer().SetPendingSaves(1, 0); }, kParis,
       LocationChangePreparation::kUnavailable, false},
      {"connected where asked", [this] { ConnectedAtFrankfurt(VpnProtocol::kOpenVpn); }, kFrankfurt,
       LocationChangePreparation::kAlreadyOnTarget, false},
      {"connected elsewhere", [this] { ConnectedAtFrankfurt(VpnProtocol::kOpenVpn); }, kParis,
       LocationChangePreparation::kConfirmationRequired, true},
      {"disconnected over WireGuard",
       [this] { peer().SetProtocolPreference(VpnProtocolPreference::kWireGuard); }, kParis,
       LocationChangePreparation::kSelectedLocally, false},
      {"disconnected over OpenVPN: the device moves at the next connection", [] {}, kParis,
       LocationChangePreparation::kSelectedLocally, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one controller, so what they change is put back first. Without this the
    // pending save of the first case would make the following ones answer "unavailable" too.
    // "arrange" must run after the reset, or its effect would be lost.
    peer().SetPendingSaves(0, 0);
    peer().SetStatus(VpnStatus::kDisconnected);
    peer().SetProtocolPreference(VpnProtocolPreference::kOpenVpn);
    peer().SetMigrationTarget(std::nullopt);
    peer().SetSelectedLocation(CatalogueEntry(kFrankfurt, "Frankfurt 1"));
    c.arrange();

    EXPECT_EQ(RunTask(controller().PrepareLocationChange(CatalogueEntry(c.location, c.location))),
              c.answer);
    EXPECT_EQ(controller().migration_target().has_value(), c.target_kept);
    if (c.answer == LocationChangePreparation::kSelectedLocally) {
      // Checked only for a local choice, where the selection moves at once.
      EXPECT_EQ(peer().selected_location()->id, c.location);
    }
  }
}

// The next OpenVPN connection finds the device elsewhere than the selection: it starts the
// migration and keeps the protection, instead of connecting.
TEST_F(LocationMigrationTest, AnOpenVpnConnectionToAnotherLocationStartsTheMigration) {
  // Set directly, without a preparation, so no migration target exists and the connect itself has
  // to notice that the device is elsewhere.
  peer().SetSelectedLocation(CatalogueEntry(kParis, "Paris 1"));
  rig_->openvpn.Script("networkProtectionStatus", A::Value(ProtectionStatusValue(true, true)));

  RunTask(controller().QuickConnect());

  EXPECT_EQ(RequestsTo("POST", MigrationsPath()), 1u);
  ASSERT_TRUE(controller().location_migration().has_value());
  EXPECT_EQ(controller().location_migration()->target_location_id, kParis);
  // The protocol is remembered so that the finish can reconnect with it.
  EXPECT_EQ(peer().destination_protocol(), VpnProtocol::kOpenVpn);
  // The device counts as being at Frankfurt until the migration is ready, even though Paris is
  // already selected.
  EXPECT_EQ(peer().last_device_location()->id, kFrankfurt);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kBlocked);
  EXPECT_THAT(trace_.events(), ::testing::Not(::testing::Contains("openvpn connection_started -")));
}

}  // namespace
}  // namespace kivovpn::app::testing
