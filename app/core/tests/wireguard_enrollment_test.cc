// The WireGuard enrollment against the local account service (real HTTPS on loopback, faults per
// route) and scripted desktop-client channels in virtual time: the road to a connected tunnel,
// each recovery the road makes on its own at most once, the failed binding, the recovered native
// connect; then what the enrollment error handler leaves for each kind of refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using account_service::LoggedRequest;
using account_service::RouteFault;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using A = ScriptedAnswer;

constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";
constexpr char kLocationId[] = "fra-1";
// The tests put this id in as the computer's binding directly; the service is never given such a
// device. Requests that name it are therefore answered by a fault and not by the service's own
// handling.
constexpr char kBoundDevice[] = "dev-bound";
constexpr char kDeviceName[] = "Ada’s PC";
// The expected texts are compared whole with what the controller shows, so a change of wording,
// accent or typographic apostrophe there must be repeated here.
constexpr char kStorageText[] =
    "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez.";
constexpr char kGeneralIssueText[] =
    "Une connexion VPN n’a pas pu être établie. Réessayez plus tard.";
constexpr char kResetIssueText[] =
    "La nouvelle identité VPN n’a pas pu être inscrite. Réessayez plus tard.";
constexpr char kBrokerTimeoutText[] =
    "Le service WireGuard local n’a pas confirmé l’opération dans le délai prévu.";
constexpr char kOtherSessionText[] =
    "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
    "continuer.";

// 43 characters and one padding sign have the shape of 32 bytes in base64, the size of a WireGuard
// key: 30 bytes fill 40 characters, the last two take three more and the "=". Tests that need a
// second device repeat another letter in the same shape.
std::string PublicKey() { return std::string(43, 'K') + "="; }

// IPv4 comes first and IPv6 is added behind it; the dual-stack test expects the request to carry
// the families in this order.
Location TestLocation(std::string id, bool ipv6 = true) {
  Location location;
  location.id = std::move(id);
  location.city = "Frankfurt";
  location.country_code = "DE";
  location.display_name = "Frankfurt 1";
  location.supported_protocols = {VpnProtocol::kWireGuard, VpnProtocol::kOpenVpn};
  location.supported_ip_families = {IpFamily::kIpv4};
  if (ipv6) location.supported_ip_families.push_back(IpFamily::kIpv6);
  return location;
}

// The code is pasted into the JSON unescaped, so it must hold no quote or backslash: Refusal(409,
// "server_full") has the body {"error":"server_full"}. How often the fault answers is left at its
// default, and tests that expect the second try to pass rely on that being once; a caller wanting
// more sets times.
RouteFault Refusal(int status, const std::string& code) {
  RouteFault fault{status, {}, R"({"error":")" + code + R"("})"};
  // The refusal replaces the route's work, so a refused registration leaves no device behind in
  // the service.
  fault.instead_of_operation = true;
  return fault;
}

// For "dev-bound" this gives /v1/devices/dev-bound/profiles/openvpn. The same string serves to
// plant the fault and to find the request in the log, so the two can't drift apart.
std::string ProfilePath(const std::string& device_id) {
  return "/v1/devices/" + device_id + "/profiles/openvpn";
}

// The fixture joins a running account service to a controller whose desktop channels are scripted.
// A test changes the starting state through the peer, plants faults or other channel answers, runs
// one command, then reads the controller, the service's log, the channel calls and the trace.
class WireGuardEnrollmentTest : public ::testing::Test {
 protected:
  WireGuardEnrollmentTest() {
    RequireCoreApplication();
    account_service::AccountState& state = local_.service().State();
    // The account must exist before SignIn below, which logs in with the same email and password.
    state.AddAccount({kEmail, kPassword, "Ada"});
    state.AddLocation({kLocationId, "Frankfurt", "DE", "Frankfurt 1"});
    local_.Start();
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    token_ = SignIn();

    AppControllerPeer& peer = rig_->peer;
    peer.SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    peer.SetSelectedLocation(TestLocation(kLocationId));
    // From here each channel answers the way a connection without trouble needs. A test scripts a
    // method again to replace the answer for the calls that follow.
    rig_->wireguard.Script("getOrCreatePublicKey", A::Value(PublicKey()));
    rig_->wireguard.Script("connect", A::Value(nullptr));
    rig_->wireguard.Script("recreateIdentityForAccount", A::Value(nullptr));
    rig_->openvpn.Script("deleteProfile", A::Value(nullptr));
    rig_->window.Script("getDeviceName", A::Value(kDeviceName));
  }
  // The controller goes first, while the service and the trace it works with are still there. The
  // member order below would give the same result, as members are destroyed from last to first.
  ~WireGuardEnrollmentTest() override { rig_.reset(); }

  // The login is handed to the service's state in process, not sent by the client under test. The
  // token is real to the service, so registrations that reach its own handling are authorized with
  // it.
  std::string SignIn() {
    const account_service::ServiceReply reply = local_.service().State().Handle(
        {"POST",
         {"v1", "auth", "login"},
         "",
         nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump()});
    return reply.body->at("access_token").get<std::string>();
  }
  // Builds a new copy for each command, so the fixture keeps its own token for the header checks
  // afterwards.
  platform::SecretBytes Token() const {
    return platform::SecretBytes(token_.begin(), token_.end());
  }

  // A connect command begun on the state machine, as the runner begins it.
  VpnOperationId Begin() { return rig_->peer.machine().Begin(VpnStatus::kPreparing); }
  // The enrollment of a command begun now, run to its end.
  void Enroll() { RunTask(rig_->peer.EnrollAndConnect(Token(), IdentityWasReset::kNo, Begin())); }

  // Several faults on one route are used up in the order they were added; the test with both
  // recoveries scripts three registrations in a row that way.
  void AddFault(const std::string& method, const std::string& path, RouteFault fault) {
    local_.service().Faults().Add(method, path, std::move(fault));
  }
  // Compares the whole request target and returns copies in log order, so a result stays valid
  // after the log is cleared.
  std::vector<LoggedRequest> Requests(const std::string& method, const std::string& path) {
    std::vector<LoggedRequest> found;
    for (const LoggedRequest& request : local_.service().Log().Entries()) {
      if (request.method == method && request.target == path) found.push_back(request);
    }
    return found;
  }
  // Whether each registration asked for address families, in order.
  std::vector<bool> RegistrationsAskingFamilies() {
    std::vector<bool> asked;
    for (const LoggedRequest& request : Requests("POST", "/v1/devices")) {
      // Only the presence of the key counts: a request for a single stack leaves ip_families out
      // altogether. A dual-stack request followed by its fallback reads {true, false}.
      asked.push_back(nlohmann::json::parse(request.body).contains("ip_families"));
    }
    return asked;
  }
  // Answers the held tunnel probe; true once the enrollment waits again (the next probe's delay)
  // or, for a tunnel found up, at once.
  bool AnswerProbe(bool up) {
    // Needs isConnected scripted as a late answer; otherwise nothing is ever held and the wait
    // runs out.
    if (!TurnLoopUntil([&] { return rig_->wireguard.HeldCount() == 1; })) return false;
    // Counted before the answer is given, since the answer is what makes the enrollment start its
    // delay; counted later, the new timer could already be included and the wait below would never
    // end.
    const size_t timers_before = rig_->timers.PendingTimers();
    rig_->wireguard.TakeHeld("isConnected")->Success(codec::TypedValue(up));
    // Returning only when the delay's timer exists lets the caller advance virtual time at once.
    // Advanced too early, the time would pass without counting toward the delay. After the last
    // probe no timer follows, so a false answer there can't go through this helper.
    return up || TurnLoopUntil([&] { return rig_->timers.PendingTimers() > timers_before; });
  }
  // The name is written through a reference when the coroutine ends, so the string must outlive
  // the task.
  QCoro::Task<> ReadDeviceName(std::string& into) { into = co_await rig_->peer.DeviceName(); }
  // Counts every call since the rig was built. Tests that loop over cases take the count before
  // and after and compare the difference.
  size_t CallsOf(ScriptedChannelEnd& end, std::string_view method) {
    return end.ArgumentsOf(method).size();
  }
  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }

  // The order matters: the trace is built before the controller and outlives it, and so does the
  // service.
  RecordedTrace trace_;
  LocalServiceForClient local_;
  std::unique_ptr<ControllerTestRig> rig_;
  std::string token_;
};

TEST_F(WireGuardEnrollmentTest, AnUnboundDeviceEnrollsDualStackBindsAndConnects) {
  Enroll();

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  EXPECT_EQ(controller().active_protocol(), VpnProtocol::kWireGuard);
  const std::vector<LoggedRequest> registrations = Requests("POST", "/v1/devices");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].Header("Authorization"), "Bearer " + token_);
  const nlohmann::json body = nlohmann::json::parse(registrations[0].body);
  EXPECT_EQ(body.at("name"), kDeviceName);
  EXPECT_EQ(body.at("public_key"), PublicKey());
  EXPECT_EQ(body.at("location_id"), kLocationId);
  // Both families are asked for because no device is bound yet and the selected location offers
  // both.
  EXPECT_EQ(body.at("ip_families"), nlohmann::json::array({"ipv4", "ipv6"}));

  // The service's device is this computer's binding, saved, and its location the device's.
  ASSERT_TRUE(controller().current_device_id().has_value());
  EXPECT_THAT(*controller().current_device_id(), ::testing::StartsWith("dev-"));
  // The id is checked against the one the controller holds, as the service makes it up; only its
  // "dev-" start is known beforehand.
  EXPECT_THAT(rig_->store.ArgumentsOf("write"),
              Contains(codec::TypedValue(codec::TypedValueMap{
                  {"key", "current_device_id"}, {"value", *controller().current_device_id()}})));
  ASSERT_TRUE(peer().last_device_location().has_value());
  EXPECT_EQ(peer().last_device_location()->id, kLocationId);
  EXPECT_EQ(peer().connected_location_id(), kLocationId);
  EXPECT_EQ(CallsOf(rig_->wireguard, "connect"), 1u);
  // A superset match ignores order and allows further events, so this shows that each step
  // happened, not in which sequence.
  EXPECT_THAT(trace_.events(),
              ::testing::IsSupersetOf(
                  {"wireguard device_enrollment_started -", "wireguard local_identity_ready -",
                   "wireguard api_configuration_received -", "wireguard native_connect_started -",
                   "wireguard native_connect_acknowledged -"}));
}

// A WireGuard registration the device's OpenVPN profile holds at its location: the profile is
// released once, then the registration is asked again.
TEST_F(WireGuardEnrollmentTest, ALocationLockReleasesTheOpenVpnProfileOnce) {
  // locks is how many registrations in a row are refused, release the service's answer to the
  // profile's DELETE. With 2 locks and a 204 the road is POST 409, DELETE 204, POST 409: two
  // registrations, one profile deleted locally, and the second lock shown as an error.
  struct Case {
    std::string name;
    int locks;
    RouteFault release;
    VpnStatus status;
    size_t registrations;
    size_t deleted_profiles;
    int session_expiries;
  };
  RouteFault released{204, {}, ""};
  // The service holds no OpenVPN profile for the made-up device, so the 204 has to stand in for
  // the real deletion.
  released.instead_of_operation = true;
  const std::vector<Case> cases = {
      {"released, registered again", 1, released, VpnStatus::kConnected, 2, 1, 0},
      {"locked again after the release: mapped, not released twice", 2, released, VpnStatus::kError,
       2, 1, 0},
      {"the release fails: the lock's own mapping", 1, Refusal(503, "service_unavailable"),
       VpnStatus::kError, 1, 0, 0},
      {"the session is over", 1, Refusal(401, "unauthorized"), VpnStatus::kError, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_.service().Log().Clear();
    rig_->openvpn.Script("deleteProfile", A::Value(nullptr));
    // The rig lives through all the cases and its call counts only grow, so each case is measured
    // from here.
    const size_t disconnects_before = CallsOf(rig_->openvpn, "disconnect");
    const size_t deletes_before = CallsOf(rig_->openvpn, "deleteProfile");
    const int64_t expiries_before = controller().session_epoch();
    peer().SetStatus(VpnStatus::kDisconnected);
    // Set anew each round: a case that connects replaces the binding with the id the service
    // issued, and the DELETE would then go to another path.
    peer().SetCurrentDeviceId(std::string(kBoundDevice));
    RouteFault locked = Refusal(409, "device_location_locked");
    locked.times = c.locks;
    AddFault("POST", "/v1/devices", locked);
    AddFault("DELETE", ProfilePath(kBoundDevice), c.release);

    Enroll();
    // A fault that a failing case left unused must not answer the requests of the next one.
    local_.service().Faults().Clear();

    EXPECT_EQ(controller().vpn_status(), c.status);
    EXPECT_EQ(Requests("POST", "/v1/devices").size(), c.registrations);
    const std::vector<LoggedRequest> releases = Requests("DELETE", ProfilePath(kBoundDevice));
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].Header("Authorization"), "Bearer " + token_);
    // OpenVPN is disconnected in every case, also where the service refuses the release. The local
    // profile is deleted only after the service has let go of it, hence 0 deletions in the last
    // two cases.
    EXPECT_EQ(CallsOf(rig_->openvpn, "disconnect") - disconnects_before, 1u);
    EXPECT_EQ(CallsOf(rig_->openvpn, "deleteProfile") - deletes_before, c.deleted_profiles);
    // An ended session shows as the epoch moving on by one; only the 401 on the release does that.
    EXPECT_EQ(controller().session_epoch() - expiries_before, c.session_expiries);
    if (c.status == VpnStatus::kError) {
      ASSERT_TRUE(controller().enrollment_issue().has_value());
      // The card is the lock's, whatever the release answered: even the 401 leaves the unknown
      // kind with the general text here and no card for an expired session.
      EXPECT_EQ(controller().enrollment_issue()->kind, DeviceEnrollmentIssueKind::kUnknown);
      EXPECT_EQ(controller().enrollment_issue()->message, kGeneralIssueText);
      EXPECT_FALSE(peer().fallback_eligible());
    }
  }
  // The trace is not cleared between the cases, so these two checks cover the whole loop.
  EXPECT_THAT(trace_.events(), Contains("wireguard openvpn_profile_release_required "
                                        "device_location_locked"));
  EXPECT_THAT(trace_.events(),
              Contains(::testing::StartsWith("wireguard openvpn_profile_release_failed")));
}

// A revoked identity is replaced once: a second refusal right after is the reset's own card.
TEST_F(WireGuardEnrollmentTest, ARevokedIdentityIsReplacedOnce) {
  // Both cases send two registrations. With one refusal the road is 409, new identity, 201; with
  // two it is 409, new identity, 409, and no second replacement follows.
  struct Case {
    std::string name;
    int refusals;
    VpnStatus status;
  };
  const std::vector<Case> cases = {
      {"then registered", 1, VpnStatus::kConnected},
      {"refused again", 2, VpnStatus::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_.service().Log().Clear();
    const size_t recreations_before = CallsOf(rig_->wireguard, "recreateIdentityForAccount");
    const size_t deletes_before = CallsOf(rig_->store, "delete");
    peer().SetStatus(VpnStatus::kDisconnected);
    peer().SetCurrentDeviceId(std::string(kBoundDevice));
    // A location unlike the selected one, so that the checks can tell a forgotten or replaced
    // value from one left standing.
    peer().SetLastDeviceLocation(TestLocation("old-location"));
    RouteFault revoked = Refusal(409, "device_identity_revoked");
    // The same fault answers both tries in the second case, so the new identity is refused just as
    // the old one was.
    revoked.times = c.refusals;
    AddFault("POST", "/v1/devices", revoked);

    Enroll();

    EXPECT_EQ(controller().vpn_status(), c.status);
    EXPECT_EQ(Requests("POST", "/v1/devices").size(), 2u);
    EXPECT_EQ(CallsOf(rig_->wireguard, "recreateIdentityForAccount") - recreations_before, 1u);
    // The saved binding went with the old identity.
    ASSERT_EQ(CallsOf(rig_->store, "delete") - deletes_before, 1u);
    EXPECT_EQ(rig_->store.ArgumentsOf("delete").back(),
              codec::TypedValue(codec::TypedValueMap{{"key", "current_device_id"}}));
    // Forgotten, the binding no longer holds back IPv6: the new identity asks dual stack.
    EXPECT_THAT(RegistrationsAskingFamilies(), ElementsAre(false, true));
    if (c.status == VpnStatus::kConnected) {
      // A successful second registration brings an id issued by the service in place of the one
      // that was forgotten.
      EXPECT_NE(controller().current_device_id(), kBoundDevice);
      EXPECT_EQ(peer().last_device_location()->id, kLocationId);
    } else {
      // The old binding is not put back when the new identity is refused: id and location both
      // stay empty.
      EXPECT_EQ(controller().current_device_id(), std::nullopt);
      EXPECT_EQ(peer().last_device_location(), std::nullopt);
      ASSERT_TRUE(controller().enrollment_issue().has_value());
      EXPECT_EQ(controller().enrollment_issue()->kind, DeviceEnrollmentIssueKind::kUnknown);
      // The text for a failed reset differs from the general one, though the kind of the card is
      // the same.
      EXPECT_EQ(controller().enrollment_issue()->message, kResetIssueText);
    }
  }
  EXPECT_THAT(trace_.events(), Contains("wireguard identity_reset_started "
                                        "automatic_revocation_recovery"));
  EXPECT_THAT(trace_.events(), Contains("wireguard identity_reset_completed -"));
}

// Both recoveries in one command: the profile released for the first lock is not released again
// when the new identity meets a lock; that lock is mapped.
TEST_F(WireGuardEnrollmentTest, AProfileReleasedBeforeAnIdentityResetIsNotReleasedAgain) {
  peer().SetCurrentDeviceId(std::string(kBoundDevice));
  // One refusal for each registration: the first lock leads to the release, the revocation to a
  // new identity, and the second lock finds the release already spent. That makes three POSTs and
  // one DELETE.
  for (const char* code :
       {"device_location_locked", "device_identity_revoked", "device_location_locked"}) {
    AddFault("POST", "/v1/devices", Refusal(409, code));
  }
  RouteFault released{204, {}, ""};
  released.instead_of_operation = true;
  AddFault("DELETE", ProfilePath(kBoundDevice), released);

  Enroll();

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kError);
  EXPECT_EQ(Requests("POST", "/v1/devices").size(), 3u);
  EXPECT_EQ(Requests("DELETE", ProfilePath(kBoundDevice)).size(), 1u);
  EXPECT_EQ(CallsOf(rig_->openvpn, "disconnect"), 1u);
  EXPECT_EQ(CallsOf(rig_->openvpn, "deleteProfile"), 1u);
  EXPECT_EQ(CallsOf(rig_->wireguard, "recreateIdentityForAccount"), 1u);
  const std::vector<std::string>& events = trace_.events();
  // The event appears once, so the second lock is not even taken up as a reason for a release.
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "wireguard openvpn_profile_release_required device_location_locked"),
            1);
  ASSERT_TRUE(controller().enrollment_issue().has_value());
  EXPECT_EQ(controller().enrollment_issue()->kind, DeviceEnrollmentIssueKind::kUnknown);
  // The last refusal decides the text: a lock gives the general one, although an identity reset
  // went before it in the same command.
  EXPECT_EQ(controller().enrollment_issue()->message, kGeneralIssueText);
}

// The session or the account changed while the service registered the device: its reply belongs
// to no one now. Nothing is bound and nothing connects.
TEST_F(WireGuardEnrollmentTest, ARegistrationAnsweredAfterTheSessionChangedIsDropped) {
  // Each case changes one thing only, the session epoch or the user, so that neither check in the
  // enrollment can cover for the other.
  struct Case {
    const char* name;
    bool other_account;
    char key;
  };
  for (const Case& c : {Case{"a new session", false, 'S'}, Case{"another account", true, 'A'}}) {
    SCOPED_TRACE(c.name);
    local_.service().Log().Clear();
    trace_.Clear();
    peer().SetStatus(VpnStatus::kDisconnected);
    peer().SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    peer().SetCurrentDeviceId(std::nullopt);
    // A key of its own each time: the service keeps the device of the previous case.
    rig_->wireguard.Script("getOrCreatePublicKey", A::Value(std::string(43, c.key) + "="));
    // The service registers the device, then holds its answer while the session changes.
    RouteFault held;
    // Long enough for a loaded machine to see the request and change the session first.
    held.delay_before_headers = milliseconds(2000);
    AddFault("POST", "/v1/devices", held);
    const size_t writes_before = CallsOf(rig_->store, "write");
    const Started enrollment(rig_->peer.EnrollAndConnect(Token(), IdentityWasReset::kNo, Begin()));
    // The request shows up in the log before its answer goes out, which marks the moment to change
    // the session.
    ASSERT_TRUE(TurnLoopUntil([&] { return !Requests("POST", "/v1/devices").empty(); }));
    if (c.other_account) {
      peer().SetProfile(
          UserProfile{.user_id = "user-2", .email = "bo@kivo.test", .first_name = "Bo"});
    } else {
      peer().SetSessionEpoch(controller().session_epoch() + 1);
    }
    // Still running here, the enrollment can't have seen its answer before the change.
    ASSERT_FALSE(enrollment.done());
    ASSERT_TRUE(enrollment.Finish());

    EXPECT_EQ(Requests("POST", "/v1/devices").front().status, 201);
    EXPECT_EQ(controller().current_device_id(), std::nullopt);
    EXPECT_EQ(CallsOf(rig_->store, "write"), writes_before);
    EXPECT_EQ(CallsOf(rig_->wireguard, "connect"), 0u);
    // The dropped reply leaves the status as Begin set it and writes no message; what is shown
    // next belongs to whoever changed the session.
    EXPECT_EQ(controller().vpn_status(), VpnStatus::kPreparing);
    EXPECT_EQ(controller().message(), std::nullopt);
    EXPECT_THAT(trace_.events(), Not(Contains("wireguard api_configuration_received -")));
  }
}

// The first registration asks for families and gets the 503; the second leaves them out, meets no
// fault and is registered.
TEST_F(WireGuardEnrollmentTest, ALocationWithoutIpv6RoomIsAskedOnceMoreWithoutFamilies) {
  AddFault("POST", "/v1/devices", Refusal(503, "ipv6_unavailable"));

  Enroll();

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  EXPECT_THAT(RegistrationsAskingFamilies(), ElementsAre(true, false));
  EXPECT_THAT(trace_.events(), Contains("network ipv6_enrollment_fallback ipv6_unavailable"));
}

// The binding alone holds the families back, as the selected location offers IPv6 just as in the
// test before.
TEST_F(WireGuardEnrollmentTest, ABoundDeviceNeverAsksForDualStack) {
  peer().SetCurrentDeviceId(std::string(kBoundDevice));
  AddFault("POST", "/v1/devices", Refusal(503, "ipv6_unavailable"));

  Enroll();

  // No fallback for a request that asked nothing: the refusal is mapped.
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kError);
  EXPECT_THAT(RegistrationsAskingFamilies(), ElementsAre(false));
  EXPECT_THAT(trace_.events(), Not(Contains(::testing::HasSubstr("ipv6_enrollment_fallback"))));
}

// The store reports only a number; the domain in the diagnostic error has to be worked out from
// it. 5 is expected under "win32", 0x80070005 under "hresult", and the number itself is passed on
// unchanged.
TEST_F(WireGuardEnrollmentTest, ABindingTheStoreRefusesEndsInTheStorageErrorWithItsNativeCode) {
  struct Case {
    int64_t win32_error;
    const char* native_domain;
  };
  for (const Case& c : {Case{5, "win32"}, Case{0x80070005LL, "hresult"}}) {
    SCOPED_TRACE(c.native_domain);
    peer().SetStatus(VpnStatus::kDisconnected);
    peer().SetCurrentDeviceId(std::nullopt);
    // Set to true first, so that finding it false afterwards shows that the enrollment withdrew
    // it.
    peer().SetFallbackEligible(true);
    // A key of its own each time: the service keeps the device of the previous case.
    rig_->wireguard.Script("getOrCreatePublicKey",
                           A::Value(std::string(43, c.native_domain[0] == 'w' ? 'W' : 'H') + "="));
    // The service has already registered the device when this write fails, so the failure comes
    // between the registration and the native connect.
    rig_->store.Script(
        "write", A::Error("storage_failure", "The store refused.",
                          codec::TypedValue(codec::TypedValueMap{{"win32_error", c.win32_error}})));
    const size_t connects_before = CallsOf(rig_->wireguard, "connect");

    Enroll();

    EXPECT_EQ(controller().vpn_status(), VpnStatus::kError);
    EXPECT_EQ(controller().message(), kStorageText);
    ASSERT_TRUE(controller().enrollment_issue().has_value());
    EXPECT_EQ(controller().enrollment_issue()->kind, DeviceEnrollmentIssueKind::kUnknown);
    EXPECT_EQ(controller().enrollment_issue()->title, "Connexion impossible");
    EXPECT_EQ(controller().enrollment_issue()->message, kStorageText);
    // The whole error is compared, so a field filled in beyond these makes the test fail too.
    EXPECT_EQ(peer().last_diagnostic_error(), DiagnosticError({.code = "storage_error",
                                                               .domain = "storage",
                                                               .operation = "connect",
                                                               .stage = "storage",
                                                               .native_domain = c.native_domain,
                                                               .native_code = c.win32_error}));
    // Kept to be written again; no tunnel and no fallback for it.
    EXPECT_EQ(peer().unsaved_device_binding(), controller().current_device_id());
    EXPECT_FALSE(peer().fallback_eligible());
    EXPECT_EQ(CallsOf(rig_->wireguard, "connect"), connects_before);
  }
  EXPECT_THAT(trace_.events(), Contains(::testing::StartsWith("wireguard device_binding_failed")));
}

// The connect's answer failed, but the tunnel came up: found on the third probe, 150 ms apart.
TEST_F(WireGuardEnrollmentTest, ATunnelUpDespiteAFailedConnectIsMarkedConnectedFromCache) {
  // Gives the controller a remembered location to lose; without it the empty value at the end
  // would prove nothing.
  peer().SetLastConnectedLocation(VpnProtocol::kWireGuard, "older-location");
  rig_->wireguard.Script("connect", A::Error("broker_response_timeout", "No answer in time."));
  // Each probe is held until the test answers it, so the test sets the pace of the probes.
  rig_->wireguard.Script("isConnected", A::Late());
  const Started enrollment(rig_->peer.EnrollAndConnect(Token(), IdentityWasReset::kNo, Begin()));

  for (bool up : {false, false, true}) {
    ASSERT_TRUE(AnswerProbe(up));
    if (!up) {
      // After 149 ms no probe may be out; the last millisecond completes the 150 and lets the next
      // one go. The tunnel is found up on the third probe, after two such waits.
      rig_->timers.Advance(milliseconds(149));
      EXPECT_EQ(rig_->wireguard.HeldCount(), 0u);
      rig_->timers.Advance(milliseconds(1));
    }
  }
  ASSERT_TRUE(enrollment.Finish());

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  EXPECT_EQ(CallsOf(rig_->wireguard, "isConnected"), 3u);
  // The location of an older connection was forgotten before this connect.
  EXPECT_EQ(peer().connected_location_id(), std::nullopt);
  EXPECT_EQ(peer().pending_native_failure_code(), std::nullopt);
  EXPECT_THAT(trace_.events(),
              Contains("wireguard native_state_recovered broker_response_timeout"));
}

TEST_F(WireGuardEnrollmentTest, ATunnelNeverFoundUpEndsInTheChannelsTextWithFallbackAllowed) {
  rig_->wireguard.Script("connect", A::Error("broker_response_timeout", "No answer in time."));
  rig_->wireguard.Script("isConnected", A::Late());
  const Started enrollment(rig_->peer.EnrollAndConnect(Token(), IdentityWasReset::kNo, Begin()));
  // Seven probes are answered here, each followed by its delay, which comes to 1050 ms of virtual
  // time. The eighth is answered apart, as the helper would wait for a timer that never starts.
  for (int probe = 1; probe < 8; ++probe) {
    ASSERT_TRUE(AnswerProbe(false));
    rig_->timers.Advance(milliseconds(150));
  }
  // The eighth probe is the last: no wait after it.
  const size_t timers_before = rig_->timers.PendingTimers();
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_->wireguard.HeldCount() == 1; }));
  rig_->wireguard.TakeHeld("isConnected")->Success(codec::TypedValue(false));
  ASSERT_TRUE(enrollment.Finish());
  // The same number of timers as before the last answer shows that no further probe was planned.
  EXPECT_EQ(rig_->timers.PendingTimers(), timers_before);

  EXPECT_EQ(CallsOf(rig_->wireguard, "isConnected"), 8u);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kError);
  EXPECT_EQ(controller().message(), kBrokerTimeoutText);
  // The failure code of the connect is kept while the probes run out, and with it the fallback is
  // allowed, unlike after a refused binding or a lock.
  EXPECT_EQ(peer().pending_native_failure_code(), "broker_response_timeout");
  EXPECT_TRUE(peer().fallback_eligible());
}

TEST_F(WireGuardEnrollmentTest, AnotherUsersRuntimeIsNeitherProbedNorLeftToTheFallback) {
  // This code ends the road at once: no probe is sent, since a tunnel found up would not be this
  // session's.
  rig_->wireguard.Script("connect",
                         A::Error("runtime_owned_by_another_user", "Another session holds it."));

  Enroll();

  EXPECT_EQ(CallsOf(rig_->wireguard, "isConnected"), 0u);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kError);
  EXPECT_EQ(controller().message(), kOtherSessionText);
  EXPECT_FALSE(peer().fallback_eligible());
  EXPECT_THAT(trace_.events(),
              Contains("wireguard native_connect_failed runtime_owned_by_another_user"));
}

TEST_F(WireGuardEnrollmentTest, TheDeviceNameIsReadOncePerRun) {
  rig_->window.Script("getDeviceName", A::Late());
  std::string first_name;
  std::string second_name;
  // Both readers start before any answer, so the second has to join the first one's call. A call
  // of its own would show in the count at the end.
  const Started first(ReadDeviceName(first_name));
  const Started second(ReadDeviceName(second_name));
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_->window.HeldCount() == 1; }));
  // The first read fails: every caller of this run gets the fallback name.
  rig_->window.TakeHeld("getDeviceName")->Error("window_unavailable", "No window.", std::nullopt);
  ASSERT_TRUE(first.Finish());
  ASSERT_TRUE(second.Finish());
  EXPECT_EQ(first_name, FallbackDeviceName());
  EXPECT_EQ(second_name, FallbackDeviceName());
  // A working answer is offered now; the enrollment still has to send the fallback name, which
  // proves that the failed read was remembered and not repeated.
  rig_->window.Script("getDeviceName", A::Value(kDeviceName));

  Enroll();

  EXPECT_EQ(CallsOf(rig_->window, "getDeviceName"), 1u);
  const std::vector<LoggedRequest> registrations = Requests("POST", "/v1/devices");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(registrations[0].body).at("name"), FallbackDeviceName());
}

// What the enrollment error handler leaves for each kind of refusal.
class EnrollmentErrorTest : public ::testing::Test {
 protected:
  // No service runs here: the error is handed straight to the handler, and only the two locations
  // and the selection matter to what it leaves.
  EnrollmentErrorTest() {
    rig_.peer.SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    rig_.peer.SetLocations({TestLocation("fra-1"), TestLocation("fra-2")});
    rig_.peer.SetSelectedLocation(TestLocation("fra-1"));
  }

  ControllerTestRig rig_;
};

// Builds an error as the service would cause it, with no local diagnostic code. The row for a
// local failure sets that field and gets a plain text and no card.
ApiException Refused(int status, std::string code) {
  return ApiException(ApiExceptionFields{
      .status_code = status, .error_code = std::move(code), .diagnostic_http_status = status});
}

TEST(EnrollmentErrorHandlerTest, EachRefusalLeavesItsTextOrCardAndItsStep) {
  // The defaults describe a handler that changes nothing: both locations listed, fra-1 selected,
  // no step taken. A row names only what departs from that.
  struct Case {
    std::string name;
    ApiException error;
    std::string operation_name = "connect";
    std::optional<std::string> message = std::nullopt;
    std::optional<DeviceEnrollmentIssueKind> issue = std::nullopt;
    std::vector<std::string> locations = {"fra-1", "fra-2"};
    std::optional<std::string> selected = "fra-1";
    std::optional<std::string> unavailable = std::nullopt;
    std::vector<std::string> steps = {};
  };
  const std::vector<Case> cases = {
      {.name = "a local failure: its text, no card",
       .error = ApiException(ApiExceptionFields{.status_code = 503,
                                                .error_code = "broker_busy",
                                                .local_diagnostic_code = "broker_busy"}),
       .message = "Le composant Windows de KivoVPN n’est pas disponible. Réessayez."},
      {.name = "a full server leaves the list and the selection",
       .error = Refused(409, "server_full"),
       .issue = DeviceEnrollmentIssueKind::kServerFull,
       .locations = {"fra-2"},
       .selected = std::nullopt,
       .unavailable = "fra-1",
       .steps = {"RefreshLocations"}},
      {.name = "a renewal refused at the device's own location",
       .error = Refused(409, "server_full"),
       .operation_name = "renew",
       .issue = DeviceEnrollmentIssueKind::kServerFull,
       .locations = {"fra-1"},
       .steps = {"RefreshLocations"}},
      {.name = "unconfirmed room only refreshes the list",
       .error = Refused(503, "capacity_unavailable"),
       .issue = DeviceEnrollmentIssueKind::kCapacityUnavailable,
       .steps = {"RefreshLocations"}},
      {.name = "an expired session",
       .error = Refused(401, "unauthorized"),
       .issue = DeviceEnrollmentIssueKind::kSessionExpired,
       .steps = {"ExpireLocalSession"}},
      {.name = "the device limit reloads the devices",
       .error = Refused(409, "device_limit"),
       .issue = DeviceEnrollmentIssueKind::kDeviceLimit,
       .steps = {"RefreshDevices"}},
      {.name = "a lock whose release failed is the general card",
       .error = Refused(409, "device_location_locked"),
       .issue = DeviceEnrollmentIssueKind::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own trace and controller, so counts and epoch start from zero. The trace
    // is declared first and so outlives the controller.
    const RecordedTrace trace;
    ControllerTestRig rig;
    rig.peer.SetLocations({TestLocation("fra-1"), TestLocation("fra-2")});
    rig.peer.SetSelectedLocation(TestLocation("fra-1"));
    // The device's location differs from the selected one on purpose. A full server takes fra-1
    // off the list when connecting, but fra-2 when renewing, and then the selection of fra-1
    // stays.
    rig.peer.SetLastDeviceLocation(TestLocation("fra-2"));
    // The name of the running operation decides which location counts as full and which stage the
    // diagnostic error carries.
    rig.peer.SetOperationName(c.operation_name);
    const VpnOperationId operation = rig.peer.machine().Begin(VpnStatus::kPreparing);

    RunTask(rig.peer.HandleDeviceEnrollmentError(c.error, IdentityWasReset::kNo, operation));

    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kError);
    EXPECT_EQ(rig.controller->message(), c.message);
    EXPECT_EQ(rig.controller->enrollment_issue().has_value(), c.issue.has_value());
    if (c.issue) {
      EXPECT_EQ(rig.controller->enrollment_issue()->kind, *c.issue);
    }
    std::vector<std::string> locations;
    for (const Location& location : rig.peer.locations()) locations.push_back(location.id);
    EXPECT_EQ(locations, c.locations);
    EXPECT_EQ(rig.peer.selected_location() ? std::optional(rig.peer.selected_location()->id)
                                           : std::nullopt,
              c.selected);
    // The flag and the id go together only for the selected location; a renewal that loses the
    // device's own location sets neither.
    EXPECT_EQ(rig.peer.selected_location_unavailable(), c.unavailable.has_value());
    EXPECT_EQ(rig.peer.unavailable_location_id(), c.unavailable);
    const auto asked = [&](std::string_view step) {
      return std::find(c.steps.begin(), c.steps.end(), step) != c.steps.end();
    };
    // An expiry ends the session: the epoch moves on and the sign-in is asked for.
    EXPECT_EQ(rig.controller->session_epoch(), asked("ExpireLocalSession") ? 1 : 0);
    EXPECT_EQ(rig.peer.sign_in_prompt(), asked("ExpireLocalSession"));
    // A refresh leaves this event when it begins, so counting it shows whether the handler asked
    // for one and that it asked no more than once.
    EXPECT_EQ(std::count(trace.events().begin(), trace.events().end(), "locations begin -"),
              asked("RefreshLocations") ? 1 : 0);
    // The refresh runs on beside the handler: it ends before the controller goes.
    if (asked("RefreshLocations")) {
      EXPECT_TRUE(TurnLoopUntil([&] { return !rig.controller->locationsLoading(); }));
    }
    const bool devices_asked =
        std::find(c.steps.begin(), c.steps.end(), "RefreshDevices") != c.steps.end();
    EXPECT_EQ(std::count(trace.events().begin(), trace.events().end(), "devices begin -"),
              devices_asked ? 1 : 0);
    ASSERT_TRUE(rig.peer.last_diagnostic_error().has_value());
    EXPECT_EQ(rig.peer.last_diagnostic_error()->stage(),
              c.operation_name == "renew" ? "certificate_renewal" : "enrollment");
  }
}

// Setting the status after Begin makes the operation stale. Both handlers are tried with it, and
// neither may touch the status, the card or the list.
TEST_F(EnrollmentErrorTest, AStaleOperationChangesNothing) {
  const VpnOperationId stale = rig_.peer.machine().Begin(VpnStatus::kPreparing);
  rig_.peer.SetStatus(VpnStatus::kDisconnected);

  RunTask(rig_.peer.HandleDeviceEnrollmentError(Refused(409, "server_full"), IdentityWasReset::kNo,
                                                stale));
  RunTask(rig_.peer.HandleOpenVpnError(Refused(409, "openvpn_profile_exists"), stale));

  EXPECT_EQ(rig_.controller->vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(rig_.controller->enrollment_issue(), std::nullopt);
  EXPECT_EQ(rig_.peer.locations().size(), 2u);
  // A generation still at 0 shows that no refresh of the locations was started either.
  EXPECT_EQ(rig_.controller->locations_generation(), 0);
}

// A sign-out or a newer command while the device list reloads owns what is shown after it.
TEST_F(EnrollmentErrorTest, ADeviceLimitCardIsNotSetOnceTheOperationWentStaleDuringTheReload) {
  const VpnOperationId operation = rig_.peer.machine().Begin(VpnStatus::kPreparing);
  rig_.store.Script("read", A::Late());

  const Started handled(rig_.peer.HandleDeviceEnrollmentError(Refused(409, "device_limit"),
                                                              IdentityWasReset::kNo, operation));
  // The reload waits for the saved token; meanwhile the command is replaced.
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_.store.HeldCount() == 1; }));
  rig_.peer.SetStatus(VpnStatus::kDisconnected);
  rig_.store.TakeHeld("read")->Success(codec::TypedValue(nullptr));
  ASSERT_TRUE(handled.Finish());

  EXPECT_EQ(rig_.controller->vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(rig_.controller->enrollment_issue(), std::nullopt);
}

TEST_F(EnrollmentErrorTest, TheOpenVpnFrontKeepsItsOwnCardsWhateverTheStatus) {
  const VpnOperationId operation = rig_.peer.machine().Begin(VpnStatus::kPreparing);
  // The same code is expected elsewhere with 409; sent with 503 here, it must still give its own
  // card, so the code decides and not the status.
  RunTask(rig_.peer.HandleOpenVpnError(Refused(503, "openvpn_profile_exists"), operation));
  ASSERT_TRUE(rig_.controller->enrollment_issue().has_value());
  EXPECT_EQ(rig_.controller->enrollment_issue()->kind,
            DeviceEnrollmentIssueKind::kOpenVpnProfileExists);
  EXPECT_EQ(rig_.controller->enrollment_issue()->title, "OpenVPN indisponible");

  // Any other code goes to the enrollment handler.
  RunTask(rig_.peer.HandleOpenVpnError(Refused(409, "device_limit"), operation));
  EXPECT_EQ(rig_.controller->enrollment_issue()->kind, DeviceEnrollmentIssueKind::kDeviceLimit);
  EXPECT_EQ(rig_.controller->vpn_status(), VpnStatus::kError);
}

}  // namespace
}  // namespace kivovpn::app::testing
