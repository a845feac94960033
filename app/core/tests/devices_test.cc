// The account's devices against the local account service (real HTTPS on loopback) with scripted
// desktop-client channels: reloads that race, a binding the service no longer knows, the list
// loaded again after a connection registered this computer, and the revocation of another
// computer's device, of this one, of one the service refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using account_service::LoggedRequest;
using account_service::RouteFault;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::Pair;
using A = ScriptedAnswer;
using Result = AppController::DeviceRevocationResult;

constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";
// The tests compare these texts whole with the controller's message, so a change of wording there
// has to be made here too.
constexpr char kRevokedCleanupText[] =
    "L’accès VPN a été retiré, mais le nettoyage local n’a pas pu être terminé.";
constexpr char kRevocationFailedText[] =
    "Cet appareil n’a pas pu être retiré. Vérifiez votre connexion puis réessayez.";
constexpr char kListUnavailableText[] =
    "La liste de vos appareils ne peut pas être chargée pour le moment.";

// Keeps the order of the list, so a test that cannot count on the service's order must match
// without regard to it.
std::vector<std::string> IdsOf(const std::vector<VpnDevice>& devices) {
  std::vector<std::string> ids;
  for (const VpnDevice& device : devices) ids.push_back(device.device_id);
  return ids;
}

// The full arguments of a secure store call that names just a key. The comparison is of the whole
// map, so a call carrying a further entry does not match.
codec::TypedValue KeyArguments(const std::string& key) {
  return codec::TypedValue(codec::TypedValueMap{{"key", key}});
}

class DevicesTest : public ::testing::Test {
 protected:
  // Leaves a signed-in controller with no device bound: the account and both locations are seeded
  // before the service starts, and the rig is built after it because it needs the service's
  // settings. The token comes from a real login, so the service accepts it when the controller
  // later reads it from the store.
  DevicesTest() {
    RequireCoreApplication();
    account_service::AccountState& state = local_.service().State();
    account_service::AccountSeed seed{kEmail, kPassword, "Ada"};
    seed.device_limit = 5;
    state.AddAccount(seed);
    state.AddLocation({"fra-1", "Frankfurt", "DE", "Frankfurt 1"});
    state.AddLocation({"par-1", "Paris", "FR", "Paris 1"});
    local_.Start();
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    token_ = Call("POST", {"v1", "auth", "login"}, "",
                  nlohmann::json{{"email", kEmail}, {"password", kPassword}})
                 .at("access_token")
                 .get<std::string>();
    peer().SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    // Answers are scripted by method, not by key, so this replaces the rig's null answer for store
    // reads in general. A test that scripts "read" again thereby changes the session the
    // controller finds.
    rig_->store.Script("read", A::Value(token_));
    rig_->wireguard.Script("resetIdentity", A::Value(nullptr));
    rig_->openvpn.Script("deleteProfile", A::Value(nullptr));
  }
  // The rig's destructor turns the loop to let running tasks end, so it goes while the service and
  // the trace are still there.
  ~DevicesTest() override { rig_.reset(); }

  // Hands the request straight to the service's state, without HTTPS or the controller. A null
  // body is sent as empty text, and a reply without a body becomes an empty object, so callers
  // that read a field with at() fail by exception when it is missing, while a caller that ignores
  // the reply goes on.
  account_service::Json Call(std::string method, std::vector<std::string> path, std::string token,
                             const nlohmann::json& body = {}) {
    const account_service::ServiceReply reply = local_.service().State().Handle(
        {std::move(method), std::move(path), std::move(token), body.is_null() ? "" : body.dump()});
    return reply.body.value_or(account_service::Json::object());
  }
  // A device of the account registered straight at the service; its id.
  std::string Register(const std::string& name, const std::string& location, char key) {
    // 42 letters, the caller's letter and "=" make 44 characters, the Base64 length of a 32-byte
    // key. Devices registered in one test need different letters to have different keys.
    const std::string public_key = std::string(42, 'K') + key + "=";
    return Call("POST", {"v1", "devices"}, token_,
                {{"name", name}, {"public_key", public_key}, {"location_id", location}})
        .at("device_id")
        .get<std::string>();
  }
  // Counts over the service's whole log, including requests that an added fault answered. Method
  // and target must match exactly.
  size_t RequestsTo(const std::string& method, const std::string& path) {
    size_t count = 0;
    for (const LoggedRequest& request : local_.service().Log().Entries()) {
      if (request.method == method && request.target == path) ++count;
    }
    return count;
  }
  // Carries nothing but the id, which is what the revocation tests choose their target by.
  VpnDevice Device(const std::string& id) {
    VpnDevice device;
    device.device_id = id;
    return device;
  }
  // The rows the devices page lists: each device's id, and whether it is marked this computer's.
  std::vector<std::pair<std::string, bool>> ShownRows() {
    return ShownDeviceRows(controller());
  }
  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }

  RecordedTrace trace_;
  LocalServiceForClient local_;
  // Held by pointer so that a test can replace the controller and its channels while the service
  // and its account stay.
  std::unique_ptr<ControllerTestRig> rig_;
  std::string token_;
};

TEST_F(DevicesTest, AReloadShowsTheAccountsDevicesAndThisComputersLocation) {
  const std::string other = Register("Laptop", "par-1", 'A');
  const std::string mine = Register("Desktop", "fra-1", 'E');
  // The binding is set before the reload, which has to match it against the list. The test sets no
  // last location itself, so the "fra-1" expected below can come just from the matched device.
  peer().SetCurrentDeviceId(mine);

  RunTask(controller().RefreshDevices());

  EXPECT_THAT(IdsOf(controller().devices()), ::testing::UnorderedElementsAre(other, mine));
  EXPECT_EQ(controller().device_limit(), 5);
  ASSERT_NE(controller().CurrentDevice(), nullptr);
  EXPECT_EQ(controller().CurrentDevice()->name, "Desktop");
  ASSERT_TRUE(peer().last_device_location().has_value());
  EXPECT_EQ(peer().last_device_location()->id, "fra-1");
  EXPECT_TRUE(controller().deviceCatalogueAvailable());
  EXPECT_FALSE(controller().isLoadingDevices());
  EXPECT_EQ(controller().current_device_id(), mine);
  EXPECT_THAT(trace_.events(), Contains("devices completed -"));
}

// The older of two reloads is answered last: its list is dropped, the newer one stays.
TEST_F(DevicesTest, AnOlderReloadAnsweredLastIsDropped) {
  // The late answer differs from the real one in both parts, no devices and a limit of 9 against
  // one device and a limit of 5, so applying either part would show.
  const std::string device = Register("Desktop", "fra-1", 'A');
  RouteFault late{.body = R"({"devices":[],"limit":9})",
                  // Long enough for the newer reload to end first on a loaded machine.
                  .delay_before_headers = std::chrono::milliseconds(2000)};
  // The canned reply takes the place of the real operation. It is spent on the first reload; the
  // second gets the account's real list.
  late.instead_of_operation = true;
  late.status = 200;
  local_.service().Faults().Add("GET", "/v1/devices", late);

  const Started older(controller().RefreshDevices());
  // Waits until the older request has reached the service, so that it, and not the newer one,
  // takes the delayed answer.
  ASSERT_TRUE(TurnLoopUntil([&] { return RequestsTo("GET", "/v1/devices") == 1; }));
  const Started newer(controller().RefreshDevices());
  ASSERT_TRUE(newer.Finish());
  // Proves that the two reloads overlapped: the newer list is in place while the older request is
  // still waiting. Without this the checks below could pass with no race at all.
  EXPECT_FALSE(older.done());
  EXPECT_THAT(IdsOf(controller().devices()), ::testing::ElementsAre(device));
  ASSERT_TRUE(older.Finish());

  EXPECT_THAT(IdsOf(controller().devices()), ::testing::ElementsAre(device));
  EXPECT_EQ(controller().device_limit(), 5);
  // The older reload, though dropped, must leave neither the loading flag set nor a failure in the
  // trace.
  EXPECT_FALSE(controller().isLoadingDevices());
  EXPECT_THAT(trace_.events(), Not(Contains("devices failed -")));
}

TEST_F(DevicesTest, ABindingTheServiceNoLongerKnowsIsForgottenWithTheResumeMarker) {
  const std::string other = Register("Laptop", "par-1", 'A');
  // The service never issued this id, so the reload returns a list without it. The location is set
  // as well, to show that both go together.
  peer().SetCurrentDeviceId("dev-gone");
  Location old;
  old.id = "fra-1";
  peer().SetLastDeviceLocation(old);

  RunTask(controller().RefreshDevices());

  EXPECT_EQ(controller().current_device_id(), std::nullopt);
  EXPECT_EQ(peer().last_device_location(), std::nullopt);
  EXPECT_THAT(IdsOf(controller().devices()), ::testing::ElementsAre(other));
  EXPECT_THAT(rig_->store.ArgumentsOf("delete"), Contains(KeyArguments("current_device_id")));
  // The marker now says that no migration runs.
  bool marker_cleared = false;
  // The store may have been written for other keys too, so the recorded writes are searched for
  // the marker's key, whatever their order.
  for (const codec::TypedValue& write : rig_->store.ArgumentsOf("write")) {
    const codec::TypedValueMap* map = write.AsMap();
    if (map != nullptr && map->at("key") == codec::TypedValue("location_migration_state")) {
      marker_cleared = true;
    }
  }
  EXPECT_TRUE(marker_cleared);
  EXPECT_TRUE(controller().deviceCatalogueAvailable());
  EXPECT_THAT(trace_.events(), Contains("devices completed -"));
}

TEST_F(DevicesTest, AFailedReloadKeepsTheListAndSaysSo) {
  const std::string device = Register("Desktop", "fra-1", 'A');
  RunTask(controller().RefreshDevices());
  // Added after a successful reload, so there is a list to keep when the next one is answered with
  // 503.
  RouteFault unavailable{.status = 503, .body = R"({"error":"service_unavailable"})"};
  unavailable.instead_of_operation = true;
  local_.service().Faults().Add("GET", "/v1/devices", unavailable);

  RunTask(controller().RefreshDevices());

  EXPECT_THAT(IdsOf(controller().devices()), ::testing::ElementsAre(device));
  EXPECT_FALSE(controller().deviceCatalogueAvailable());
  EXPECT_EQ(controller().device_message(), kListUnavailableText);
  EXPECT_FALSE(controller().isLoadingDevices());

  // Without a session there is nothing to load, and nothing is asked.
  rig_->store.Script("read", A::Value(nullptr));
  // Unlike the 503, a missing session empties the list and clears the message. The request count
  // stays at 2: the successful reload and the refused one.
  RunTask(controller().RefreshDevices());
  EXPECT_TRUE(controller().devices().empty());
  EXPECT_EQ(controller().device_message(), std::nullopt);
  EXPECT_EQ(RequestsTo("GET", "/v1/devices"), 2u);
}

// A connection's registration adds this computer at the service: once the command has ended, the
// list is loaded again and shows the device as this computer's, with no refresh asked for.
TEST_F(DevicesTest, ARegistrationIsListedAsThisComputersOnceItsCommandEnds) {
  const std::string other = Register("Laptop", "par-1", 'A');
  RunTask(controller().RefreshDevices());
  ASSERT_THAT(ShownRows(), ElementsAre(Pair(other, false)));
  Location frankfurt;
  frankfurt.id = "fra-1";
  frankfurt.display_name = "Frankfurt 1";
  // WireGuard is the one protocol this location offers, so the wireguard end is the one given a
  // key and a connect answer.
  frankfurt.supported_protocols = {VpnProtocol::kWireGuard};
  frankfurt.supported_ip_families = {IpFamily::kIpv4};
  peer().SetSelectedLocation(frankfurt);
  // 43 letters and "=", again 44 characters, and different from the Laptop's key, which ends in
  // "A=".
  rig_->wireguard.Script("getOrCreatePublicKey", A::Value(std::string(43, 'K') + "="));
  rig_->wireguard.Script("connect", A::Value(nullptr));
  rig_->window.Script("getDeviceName", A::Value("Desktop"));

  // Enrolment runs inside a connection command because the reload under test follows the command's
  // end. The command supplies the operation id that the enrolment needs, and Wait() gives the task
  // that the test runs to its end.
  RunTask(peer()
              .RunConnectionCommand(
                  [this](VpnOperationId operation) {
                    return peer().EnrollAndConnect(
                        platform::SecretBytes(token_.begin(), token_.end()),
                        IdentityWasReset::kNo, operation);
                  },
                  VpnStatus::kPreparing)
              .Wait());
  ASSERT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  ASSERT_TRUE(controller().current_device_id().has_value());
  const std::string mine = *controller().current_device_id();
  // Nobody awaits this reload, so the loop is turned until it is over. The second request alone is
  // not enough: it is logged before its answer has been applied, hence the check of the loading
  // flag.
  ASSERT_TRUE(TurnLoopUntil([&] {
    return RequestsTo("GET", "/v1/devices") == 2 && !controller().isLoadingDevices();
  }));
  EXPECT_THAT(ShownRows(), ::testing::UnorderedElementsAre(Pair(other, false), Pair(mine, true)));
  ASSERT_NE(controller().CurrentDevice(), nullptr);
  ASSERT_TRUE(controller().CurrentDevice()->location.has_value());
  EXPECT_EQ(controller().CurrentDevice()->location->id, "fra-1");

  // A command that registers nothing leaves the list as it is.
  const auto reloads = [this] {
    // Counts reloads as they begin, so one that started but sent no request would be seen too.
    return std::count(trace_.events().begin(), trace_.events().end(), "devices begin -");
  };
  const auto reloads_before = reloads();
  // The body returns at once and registers nothing. The loop is settled before counting, to give a
  // reload started by the command's end the chance to appear.
  RunTask(peer()
              .RunConnectionCommand([](VpnOperationId) -> QCoro::Task<> { co_return; },
                                    VpnStatus::kDisconnecting)
              .Wait());
  SettleLoop();
  EXPECT_EQ(reloads(), reloads_before);
  EXPECT_EQ(RequestsTo("GET", "/v1/devices"), 2u);
}

TEST_F(DevicesTest, RevocationOutcomes) {
  // The defaults describe the plain success, another computer's device revoked with no message, so
  // each case states just what differs. An unset reset_identity means that the reset succeeds.
  struct Case {
    std::string name;
    bool this_computer = false;
    bool known_to_service = true;
    std::optional<A> reset_identity = std::nullopt;
    Result result = Result::kRevoked;
    std::optional<std::string> message = std::nullopt;
  };
  const std::vector<Case> cases = {
      {.name = "another computer's device"},
      {.name = "this computer's device while connected", .this_computer = true},
      {.name = "this computer's, its identity reset failing",
       .this_computer = true,
       .reset_identity = A::Error("identity_reset_failed", "No."),
       .result = Result::kRevokedWithLocalCleanupWarning,
       .message = kRevokedCleanupText},
      {.name = "refused by the service (404)",
       .known_to_service = false,
       .result = Result::kFailed,
       .message = kRevocationFailedText},
  };
  // Runs on across the cases, two letters each: A and B, then C and D, up to G and H, so no public
  // key is registered twice.
  char key = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case starts with no recorded channel calls, which lets the counts below be
    // exact. It also lacks the fixture's profile and scripts, so they are set again here.
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    peer().SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    rig_->store.Script("read", A::Value(token_));
    rig_->wireguard.Script("resetIdentity", c.reset_identity.value_or(A::Value(nullptr)));
    rig_->openvpn.Script("deleteProfile", A::Value(nullptr));
    const std::string mine = Register("Desktop", "fra-1", key++);
    const std::string other = Register("Laptop", "par-1", key++);
    peer().SetCurrentDeviceId(mine);
    RunTask(controller().RefreshDevices());
    // Puts the state machine in the connected state without a connect call. The active protocol is
    // set with it because the cleanup must disconnect the WireGuard tunnel; in the other cases the
    // same state shows that the connection is left alone.
    peer().machine().Force(VpnStatus::kConnected);
    peer().SetActiveProtocol(VpnProtocol::kWireGuard);
    const std::string target = !c.known_to_service ? "dev-unknown" : c.this_computer ? mine : other;

    const Result result = RunTask(controller().RevokeDevice(Device(target)));

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(controller().device_message(), c.message);
    EXPECT_EQ(controller().revoking_device_id(), std::nullopt);
    EXPECT_FALSE(controller().isRevokingCurrentDevice());
    const std::vector<std::string> remaining = IdsOf(controller().devices());
    if (c.known_to_service) {
      EXPECT_THAT(remaining, Not(Contains(target)));
    } else {
      // A refused revocation keeps both devices listed. The exact match relies on the earlier
      // cases having deleted theirs from the account.
      EXPECT_THAT(remaining, ::testing::UnorderedElementsAre(mine, other));
    }
    // The failing reset also counts one call to each step: its error does not keep the OpenVPN
    // profile from being deleted, and the case still ends disconnected with the binding forgotten.
    // Revoking another device, or being refused, touches no tunnel.
    const size_t local_cleanups = c.this_computer ? 1 : 0;
    EXPECT_EQ(rig_->wireguard.ArgumentsOf("disconnect").size(), local_cleanups);
    EXPECT_EQ(rig_->wireguard.ArgumentsOf("resetIdentity").size(), local_cleanups);
    EXPECT_EQ(rig_->openvpn.ArgumentsOf("deleteProfile").size(), local_cleanups);
    if (c.this_computer) {
      EXPECT_EQ(controller().vpn_status(), VpnStatus::kDisconnected);
      EXPECT_EQ(controller().current_device_id(), std::nullopt);
      EXPECT_THAT(rig_->store.ArgumentsOf("delete"), Contains(KeyArguments("current_device_id")));
    } else {
      EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
      EXPECT_EQ(controller().current_device_id(), mine);
    }
    // Cleared for the next case's devices.
    for (const std::string& id : {mine, other}) Call("DELETE", {"v1", "devices", id}, token_);
  }
}

TEST_F(DevicesTest, ASecondRevocationJoinsTheRunningOne) {
  const std::string first = Register("Desktop", "fra-1", 'A');
  const std::string second = Register("Laptop", "par-1", 'E');
  RunTask(controller().RefreshDevices());
  // Scripted after the reload, which needs its own read answered. From here a read is held, which
  // stops the first revocation before it can send its request.
  rig_->store.Script("read", A::Late());

  std::optional<Result> first_result;
  std::optional<Result> second_result;
  // A coroutine lambda keeps its captures in the closure, not in its frame, so the closure is a
  // named local that outlives both tasks. The id is taken by value for the same reason; the
  // results are references to the optionals declared above.
  const auto revoke = [this](std::string id, std::optional<Result>& into) -> QCoro::Task<> {
    into = co_await controller().RevokeDevice(Device(id));
  };
  const Started running(revoke(first, first_result));
  // Makes sure the first revocation is under way and waiting for the token before the second one
  // starts.
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_->store.HeldCount() == 1; }));
  const Started joined(revoke(second, second_result));
  // One held read is answered and both tasks end, since the second waits for the first and reads
  // nothing of its own.
  rig_->store.TakeHeld("read")->Success(codec::TypedValue(token_));
  ASSERT_TRUE(running.Finish());
  ASSERT_TRUE(joined.Finish());

  EXPECT_EQ(first_result, Result::kRevoked);
  // The joining caller gets the running revocation's result, not one for its own device: no DELETE
  // is sent for the second id, and that device stays in the list.
  EXPECT_EQ(second_result, Result::kRevoked);
  EXPECT_EQ(RequestsTo("DELETE", "/v1/devices/" + first), 1u);
  EXPECT_EQ(RequestsTo("DELETE", "/v1/devices/" + second), 0u);
  EXPECT_THAT(IdsOf(controller().devices()), ::testing::ElementsAre(second));
}

}  // namespace
}  // namespace kivovpn::app::testing
