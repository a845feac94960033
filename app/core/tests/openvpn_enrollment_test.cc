// The OpenVPN enrollment and the certificate renewal against the local account service (real
// HTTPS on loopback, real certificate requests it signs, faults per route) and scripted
// desktop-client channels in virtual time: the waits while the service is still signing, the
// device and its address families, the recoveries made at most once, the native failures, and the
// renewal's status path and its failure under the kill switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QObject>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/controller_texts.h"
#include "app/core/platform_error_texts.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"
#include "windows/runner/common/openvpn_identity/identity_key.h"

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
// Used both for the service's own location and for the one selected in the controller; the two
// must match for a registration to name a location the service knows.
constexpr char kLocationId[] = "fra-1";
// Expected when the replacement of a revoked identity is refused as well.
constexpr char kResetIssueText[] =
    "La nouvelle identité VPN n’a pas pu être inscrite. Réessayez plus tard.";

// Makes a new key and request on each call and keeps only the request. It throws on failure, so a
// test stops there and does not go on with an empty request.
std::string Csr() {
  platform::SecretBytes key;
  platform::SecretBytes csr;
  if (!openvpn::MakeIdentityKeyAndRequest(key, csr)) throw std::runtime_error("no CSR");
  return std::string(csr.begin(), csr.end());
}

// 43 characters and one "=" make 44, the length of 32 bytes in base64. Another fill character
// gives another key, and so another device to the service.
std::string PublicKey(char fill) { return std::string(43, fill) + "="; }

// Offers both protocols and both address families. That gives meaning to the tests that expect no
// turn to WireGuard and no request for families.
Location TestLocation() {
  Location location;
  location.id = kLocationId;
  location.city = "Frankfurt";
  location.country_code = "DE";
  location.display_name = "Frankfurt 1";
  location.supported_protocols = {VpnProtocol::kWireGuard, VpnProtocol::kOpenVpn};
  location.supported_ip_families = {IpFamily::kIpv4, IpFamily::kIpv6};
  return location;
}

// A JSON error answered in place of the operation, by default once. Refusal(503,
// "ipv6_unavailable") sends {"error":"ipv6_unavailable"} to one request, and the next one reaches
// the real operation.
RouteFault Refusal(int status, const std::string& code, int times = 1) {
  RouteFault fault{status, {}, R"({"error":")" + code + R"("})"};
  fault.instead_of_operation = true;
  fault.times = times;
  return fault;
}

// The service still signing an earlier request, `times` times.
RouteFault Pending(std::optional<int> retry_after_s, int times) {
  RouteFault fault = Refusal(409, "openvpn_operation_pending", times);
  // Without a value the header is left out altogether, which is a different case from a
  // Retry-After of zero.
  if (retry_after_s) fault.headers = {{"Retry-After", std::to_string(*retry_after_s)}};
  return fault;
}

// The route that creates a profile. The renewal tests append "/renew" to it.
std::string ProfilePath(const std::string& device_id) {
  return "/v1/devices/" + device_id + "/profiles/openvpn";
}

// Joins a local account service to a controller whose native channels are scripted. Requests and
// their log are real, while the waits run on the rig's timers and pass only when a test advances
// them. By default every native call succeeds and no device is bound; a test then changes only the
// answers or state it is about.
class OpenVpnEnrollmentTest : public ::testing::Test {
 protected:
  OpenVpnEnrollmentTest() {
    RequireCoreApplication();
    account_service::AccountState& state = local_.service().State();
    // Room for a device of every case of a table.
    state.AddAccount(
        {.email = kEmail, .password = kPassword, .first_name = "Ada", .device_limit = 20});
    state.AddLocation({kLocationId, "Frankfurt", "DE", "Frankfurt 1"});
    // The account and the location are in place before the service starts, and the rig comes after
    // it because it is built from the service's client settings.
    local_.Start();
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    token_ = SignIn();

    AppControllerPeer& peer = rig_->peer;
    peer.SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    peer.SetSelectedLocation(TestLocation());
    peer.SetOpenVpnAvailable(true);
    // The controller's stored token is the one signed in above, so its requests are accepted as
    // this account's.
    rig_->store.Script("read", A::Value(token_));
    rig_->wireguard.Script("getOrCreatePublicKey", A::Value(PublicKey('K')));
    rig_->wireguard.Script("recreateIdentityForAccount", A::Value(nullptr));
    rig_->wireguard.Script("connect", A::Value(nullptr));
    rig_->window.Script("getDeviceName", A::Value("Ada’s PC"));
    const std::string csr = Csr();
    for (const char* method : {"getOrCreateCsr", "renewCsr"}) {
      rig_->openvpn.Script(method, A::Value(csr));
    }
    // A null value is a successful answer with nothing to return; a test that needs a failure
    // scripts the method again.
    for (const char* method :
         {"prepareConnection", "importAndConnect", "deleteProfile", "suspendForMigration"}) {
      rig_->openvpn.Script(method, A::Value(nullptr));
    }
    rig_->wireguard.Script("prepareConnection", A::Value(nullptr));
  }
  // Destroys the controller while all other members still exist. Left to the member order,
  // statuses_ and token_ would go first, and the handler of RecordStatuses writes to statuses_
  // through this.
  ~OpenVpnEnrollmentTest() override { rig_.reset(); }

  // Runs before token_ has a value, hence the request without a bearer.
  std::string SignIn() {
    const account_service::ServiceReply reply = Service(
        "POST", {"v1", "auth", "login"},
        nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump(), /*bearer=*/false);
    return reply.body->at("access_token").get<std::string>();
  }
  // Calls the service's state directly and not over HTTP. Such calls do not appear in the request
  // log, so the tests can bind a device and still expect no registration, or exactly one, from the
  // controller.
  account_service::ServiceReply Service(const std::string& method,
                                        std::vector<std::string> segments, std::string body,
                                        bool bearer = true) {
    return local_.service().State().Handle(
        {method, std::move(segments), bearer ? token_ : std::string(), std::move(body)});
  }
  // A device the account already has, bound to this computer; with an OpenVPN profile when asked.
  std::string BindExistingDevice(char key_fill, bool with_profile = false) {
    // The key has to differ from one case to the next for the service to see a new device; the
    // callers step a letter for this.
    const account_service::ServiceReply registered = Service(
        "POST", {"v1", "devices"},
        nlohmann::json{
            {"name", "Ada’s PC"}, {"public_key", PublicKey(key_fill)}, {"location_id", kLocationId}}
            .dump());
    const std::string device_id = registered.body->at("device_id").get<std::string>();
    if (with_profile) {
      const account_service::ServiceReply profile =
          Service("POST", {"v1", "devices", device_id, "profiles", "openvpn"},
                  nlohmann::json{{"csr_pem", Csr()}}.dump());
      if (profile.status != 201) throw std::runtime_error("no profile");
    }
    // Only the controller's memory is set. Nothing is written to the store, so writes seen later
    // come from the code under test.
    rig_->peer.SetCurrentDeviceId(device_id);
    return device_id;
  }
  // A new copy for each call, since the enrollment takes ownership of the token it is given.
  platform::SecretBytes Token() const {
    return platform::SecretBytes(token_.begin(), token_.end());
  }
  // Starts a command and returns its id, which the enrollment carries to know whether it is still
  // the running one.
  VpnOperationId Begin() { return rig_->peer.machine().Begin(VpnStatus::kPreparing); }
  // Enters the enrollment directly, without the handling of RunConnectionCommand around it;
  // Connect covers that road.
  void Enroll() { RunTask(rig_->peer.EnrollAndConnectOpenVpn(Token(), Begin())); }
  // A connection command over the road of the connection commands, as the user starts it.
  void Connect() {
    RunTask(rig_->peer
                .RunConnectionCommand(
                    [this](VpnOperationId operation) {
                      return rig_->peer.StartDeviceConnection(operation, std::nullopt);
                    },
                    VpnStatus::kPreparing)
                .Wait());
  }

  void AddFault(const std::string& method, const std::string& path, RouteFault fault) {
    local_.service().Faults().Add(method, path, std::move(fault));
  }
  // Matches method and full path exactly, so a renewal is not counted among the profile creations.
  // The entries are copies and stay valid when the log is cleared.
  std::vector<LoggedRequest> Requests(const std::string& method, const std::string& path) {
    std::vector<LoggedRequest> found;
    for (const LoggedRequest& request : local_.service().Log().Entries()) {
      if (request.method == method && request.target == path) found.push_back(request);
    }
    return found;
  }
  // Whether each request to `path` asked for address families, in order.
  std::vector<bool> AskedFamilies(const std::string& path) {
    std::vector<bool> asked;
    for (const LoggedRequest& request : Requests("POST", path)) {
      asked.push_back(nlohmann::json::parse(request.body).contains("ip_families"));
    }
    return asked;
  }
  // Compares whole events, detail included; events without a detail end in "-". A trace that was
  // not cleared also counts earlier cases.
  size_t Events(const std::string& event) {
    return std::count(trace_.events().begin(), trace_.events().end(), event);
  }
  // Lets each wait of a profile creation pass in turn: the next call comes exactly when its wait
  // ends, not a millisecond sooner.
  void LetWaitsPass(const std::string& device_id, const std::vector<int>& waits_s) {
    for (size_t wait = 0; wait < waits_s.size(); ++wait) {
      SCOPED_TRACE(wait);
      ASSERT_TRUE(TurnLoopUntil([&] { return Events("openvpn profile_pending_wait -") > wait; }));
      const size_t calls = Requests("POST", ProfilePath(device_id)).size();
      // For a wait of 10 s this advances 9999 ms. The loop then settles, so a call sent too early
      // would have reached the log before the count is compared.
      rig_->timers.Advance(milliseconds(waits_s[wait] * 1000 - 1));
      SettleLoop();
      EXPECT_EQ(Requests("POST", ProfilePath(device_id)).size(), calls);
      rig_->timers.Advance(milliseconds(1));
      // Real HTTPS takes real time, so the loop is turned until the call has arrived; the virtual
      // clock stays where it is.
      ASSERT_TRUE(TurnLoopUntil(
          [&] { return Requests("POST", ProfilePath(device_id)).size() == calls + 1; }));
    }
  }
  // Every status the screens were told of, without repeats.
  void RecordStatuses() {
    // Only a status equal to the one just before is dropped. Preparing, preparing, connecting
    // gives two entries, but a status that comes back later is recorded again.
    QObject::connect(rig_->controller.get(), &AppController::changed, [this] {
      const VpnStatus status = rig_->controller->vpn_status();
      if (statuses_.empty() || statuses_.back() != status) statuses_.push_back(status);
    });
  }
  // Counts since the start of the test, not of a case. The tests with tables therefore take the
  // count before each case and compare the difference.
  size_t CallsOf(ScriptedChannelEnd& end, std::string_view method) {
    return end.ArgumentsOf(method).size();
  }
  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }

  // Declared first and so destroyed last: the trace, then the service, outlive the controller that
  // uses them.
  RecordedTrace trace_;
  LocalServiceForClient local_;
  std::unique_ptr<ControllerTestRig> rig_;
  std::string token_;
  std::vector<VpnStatus> statuses_;
};

// Follows one enrollment from end to end: registration, certificate request, signed profile,
// native connection. No device is bound at the start, which is what makes the controller register
// one.
TEST_F(OpenVpnEnrollmentTest, AnUnboundDeviceRegistersDualStackAndConnectsWithItsSignedProfile) {
  Enroll();

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  EXPECT_EQ(controller().active_protocol(), VpnProtocol::kOpenVpn);
  ASSERT_TRUE(controller().current_device_id().has_value());
  const std::string device_id = *controller().current_device_id();
  EXPECT_THAT(AskedFamilies("/v1/devices"), ElementsAre(true));
  const std::vector<LoggedRequest> profiles = Requests("POST", ProfilePath(device_id));
  ASSERT_EQ(profiles.size(), 1u);
  // Both the bearer and the families are read from what arrived at the service, not from what the
  // controller meant to send.
  EXPECT_EQ(profiles[0].Header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(nlohmann::json::parse(profiles[0].body).at("ip_families"),
            nlohmann::json::array({"ipv4", "ipv6"}));
  // The request is of this account's and device's identity; the binding is saved.
  ASSERT_EQ(CallsOf(rig_->openvpn, "getOrCreateCsr"), 1u);
  EXPECT_EQ(
      rig_->openvpn.ArgumentsOf("getOrCreateCsr")[0],
      codec::TypedValue(codec::TypedValueMap{{"accountId", "user-1"}, {"deviceId", device_id}}));
  EXPECT_THAT(rig_->store.ArgumentsOf("write"),
              Contains(codec::TypedValue(
                  codec::TypedValueMap{{"key", "current_device_id"}, {"value", device_id}})));
  EXPECT_EQ(peer().last_device_location()->id, kLocationId);
  // The signed certificate goes to the native side with the profile.
  ASSERT_EQ(CallsOf(rig_->openvpn, "importAndConnect"), 1u);
  // Kept in a local variable because the certificate pointer below points into it.
  const std::vector<codec::TypedValue> imports = rig_->openvpn.ArgumentsOf("importAndConnect");
  ASSERT_TRUE(imports[0].AsMap());
  const codec::TypedValue* certificate = codec::Find(*imports[0].AsMap(), "certificatePem");
  ASSERT_TRUE(certificate && certificate->AsString());
  EXPECT_THAT(*certificate->AsString(), ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
  // Checks that these events are present, not their order, and allows others among them.
  EXPECT_THAT(trace_.events(),
              ::testing::IsSupersetOf(
                  {"openvpn profile_enrollment_started -", "openvpn local_identity_ready -",
                   "openvpn api_activation_received -", "openvpn native_connect_started -",
                   "openvpn native_connect_acknowledged -"}));
}

// A device already bound never asks for address families, even on an IPv6 location; a binding
// whose save failed earlier is written again first.
TEST_F(OpenVpnEnrollmentTest, ABoundDeviceNeverAsksForAddressFamilies) {
  const std::string device_id = BindExistingDevice('B');
  peer().SetUnsavedDeviceBinding(device_id);

  Enroll();

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  EXPECT_TRUE(Requests("POST", "/v1/devices").empty());
  // Exactly one profile request, without families. A fallback from a refused request with families
  // would show as two.
  EXPECT_THAT(AskedFamilies(ProfilePath(device_id)), ElementsAre(false));
  // No key is asked for because the device is already registered; only the certificate request is
  // needed.
  EXPECT_EQ(CallsOf(rig_->wireguard, "getOrCreatePublicKey"), 0u);
  EXPECT_EQ(peer().unsaved_device_binding(), std::nullopt);
  EXPECT_THAT(rig_->store.ArgumentsOf("write"),
              Contains(codec::TypedValue(
                  codec::TypedValueMap{{"key", "current_device_id"}, {"value", device_id}})));
}

TEST_F(OpenVpnEnrollmentTest, AProfileWithoutIpv6RoomIsAskedOnceMoreWithoutFamilies) {
  // The device is known once registered: the fault is set while the request is being made.
  rig_->openvpn.Script("getOrCreateCsr", A::Late());
  // Starts the enrollment without waiting for its end; Finish is called once the held answer has
  // been given.
  const Started enrollment(peer().EnrollAndConnectOpenVpn(Token(), Begin()));
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_->openvpn.HeldCount() == 1; }));
  const std::string device_id = *controller().current_device_id();
  // Refuses a single request, so the second one, without families, is signed.
  AddFault("POST", ProfilePath(device_id), Refusal(503, "ipv6_unavailable"));
  rig_->openvpn.TakeHeld("getOrCreateCsr")->Success(codec::TypedValue(Csr()));
  ASSERT_TRUE(enrollment.Finish());

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  EXPECT_THAT(AskedFamilies(ProfilePath(device_id)), ElementsAre(true, false));
  EXPECT_THAT(trace_.events(), Contains("openvpn ipv6_profile_fallback ipv6_unavailable"));
}

// A revoked identity is replaced once (the device goes with the WireGuard identity): the local
// OpenVPN profile is deleted and the enrollment runs again; a second refusal is the reset's card.
TEST_F(OpenVpnEnrollmentTest, ARevokedIdentityIsReplacedOnce) {
  // Both cases start with a bound device whose profile request is refused as revoked; they differ
  // in whether the new registration is refused too.
  struct Case {
    std::string name;
    bool refused_again;
    VpnStatus status;
  };
  const std::vector<Case> cases = {
      {"then enrolled", false, VpnStatus::kConnected},
      {"refused again", true, VpnStatus::kError},
  };
  char key = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_.service().Log().Clear();
    const size_t recreations_before = CallsOf(rig_->wireguard, "recreateIdentityForAccount");
    const size_t deletes_before = CallsOf(rig_->openvpn, "deleteProfile");
    // The key the new identity will have. The letter steps twice per case: B for the new identity
    // and C for the bound device, then D and E, so no key is used twice.
    rig_->wireguard.Script("getOrCreatePublicKey", A::Value(PublicKey(++key)));
    peer().SetStatus(VpnStatus::kDisconnected);
    const std::string bound = BindExistingDevice(++key);
    // The fault sits on the old device's route only, so the profile request of the replacement
    // device is not touched by it.
    AddFault("POST", ProfilePath(bound), Refusal(409, "device_identity_revoked"));
    if (c.refused_again) AddFault("POST", "/v1/devices", Refusal(409, "device_identity_revoked"));

    Enroll();
    // Removes what a case left over; a fault that was not used up would otherwise meet the next
    // case.
    local_.service().Faults().Clear();

    EXPECT_EQ(controller().vpn_status(), c.status);
    // Exactly one recreation even when the new registration is refused with the same code; a
    // second one would mean the recovery can loop.
    EXPECT_EQ(CallsOf(rig_->wireguard, "recreateIdentityForAccount") - recreations_before, 1u);
    EXPECT_EQ(CallsOf(rig_->openvpn, "deleteProfile") - deletes_before, 1u);
    // The new identity is a new device, registered once.
    EXPECT_EQ(Requests("POST", "/v1/devices").size(), 1u);
    // Holds in both cases: the revoked device is not kept as the current one, even when no other
    // could be registered.
    EXPECT_NE(controller().current_device_id(), bound);
    if (c.status == VpnStatus::kError) {
      ASSERT_TRUE(controller().enrollment_issue().has_value());
      EXPECT_EQ(controller().enrollment_issue()->message, kResetIssueText);
    }
  }
  EXPECT_THAT(trace_.events(), Contains("openvpn api_enrollment_failed device_identity_revoked"));
}

// The service still signing: waits of its Retry-After within 0 to 10 s (3 s without one), at most
// six calls, never a wait that would end past 45 s from the first call.
TEST_F(OpenVpnEnrollmentTest, PendingAnswersAreWaitedOutWithinTheirBudget) {
  // Gives the service's answers and the exact waits they must lead to; the number of calls follows
  // as one more than the waits.
  struct Case {
    std::string name;
    std::optional<int> retry_after_s;
    int pending_answers;
    std::vector<int> waits_s;
    VpnStatus status;
  };
  // Row by row: 30 is cut to 10 s, four waits end at 40 s and a fifth would end at 50 s, so five
  // calls are made. Without the header, five waits of 3 s take only 15 s and the limit of six
  // calls stops it. With two pending answers the third call is signed after 2 s. The count of 99
  // is simply more than can be used up.
  const std::vector<Case> cases = {
      {"Retry-After 30 waits 10 s; the fifth wait would end past 45 s",
       30,
       99,
       {10, 10, 10, 10},
       VpnStatus::kError},
      {"no Retry-After waits 3 s; the sixth call is the last",
       std::nullopt,
       99,
       {3, 3, 3, 3, 3},
       VpnStatus::kError},
      {"signed on the third call", 1, 2, {1, 1}, VpnStatus::kConnected},
  };
  char key = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // LetWaitsPass and the event counts below start from zero for each case.
    trace_.Clear();
    peer().SetStatus(VpnStatus::kDisconnected);
    const std::string device_id = BindExistingDevice(++key);
    AddFault("POST", ProfilePath(device_id), Pending(c.retry_after_s, c.pending_answers));

    const Started enrollment(peer().EnrollAndConnectOpenVpn(Token(), Begin()));
    LetWaitsPass(device_id, c.waits_s);
    ASSERT_TRUE(enrollment.Finish());
    local_.service().Faults().Clear();

    EXPECT_EQ(controller().vpn_status(), c.status);
    EXPECT_EQ(Requests("POST", ProfilePath(device_id)).size(), c.waits_s.size() + 1);
    EXPECT_EQ(Events("openvpn profile_pending_wait -"), c.waits_s.size());
    EXPECT_EQ(Events("openvpn profile_pending_exhausted openvpn_operation_pending"),
              c.status == VpnStatus::kError ? 1u : 0u);
    // No wait may stay armed once the enrollment has ended, whether it was signed or given up.
    EXPECT_EQ(rig_->timers.PendingTimers(), 0u);
  }
}

// The waiting text is for a kill switch that holds OpenVPN's protection: shown once, and taken
// away when the creation ends unless something else has been said since.
TEST_F(OpenVpnEnrollmentTest, TheWaitingTextOnlyShowsWhileOpenVpnsProtectionHolds) {
  // said_meanwhile is a message set during the first wait. It has to survive the end of the
  // creation, which may take away its own text but not another.
  struct Case {
    std::string name;
    bool kill_switch;
    std::optional<VpnProtocol> retained;
    std::optional<std::string> said_meanwhile;
    std::optional<std::string> while_waiting;
    std::optional<std::string> after;
  };
  const std::string waiting = kOpenVpnPreparationContinuesText;
  const std::vector<Case> cases = {
      {"kill switch on, OpenVPN's protection", true, VpnProtocol::kOpenVpn, std::nullopt, waiting,
       std::nullopt},
      {"replaced while waiting", true, VpnProtocol::kOpenVpn, "Autre chose", waiting,
       "Autre chose"},
      {"kill switch off", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"WireGuard's protection", true, VpnProtocol::kWireGuard, std::nullopt, std::nullopt,
       std::nullopt},
  };
  char key = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    peer().SetStatus(VpnStatus::kDisconnected);
    peer().SetMessage(std::nullopt);
    peer().SetKillSwitch(c.kill_switch);
    peer().SetRetainedProtocol(c.retained);
    const std::string device_id = BindExistingDevice(++key);
    // Two pending answers of 2 s each, so the text is checked during the first wait and the
    // creation succeeds on the third call.
    AddFault("POST", ProfilePath(device_id), Pending(2, 2));
    std::optional<OpenVpnActivation> activation;
    const VpnOperationId operation = Begin();
    // The coroutine takes everything as parameters and captures nothing: parameters are kept in
    // its frame, while captures would go with the temporary lambda at the first suspension. The
    // activation is passed by reference and outlives the task.
    const Started creation([](AppControllerPeer& peer, std::string device_id,
                              VpnOperationId operation, platform::SecretBytes token,
                              std::optional<OpenVpnActivation>& into) -> QCoro::Task<> {
      into = co_await peer.CreateOpenVpnProfileWithPendingRetries(Csr(), device_id, operation,
                                                                  std::move(token));
    }(peer(), device_id, operation, Token(), activation));

    ASSERT_TRUE(TurnLoopUntil([&] { return Events("openvpn profile_pending_wait -") == 1; }));
    EXPECT_EQ(controller().message(), c.while_waiting);
    if (c.said_meanwhile) peer().SetMessage(c.said_meanwhile);
    // The first wait has already begun here; the helper finds its event at once and moves the time
    // from there.
    LetWaitsPass(device_id, {2, 2});
    ASSERT_TRUE(creation.Finish());

    ASSERT_TRUE(activation.has_value());
    EXPECT_EQ(activation->device_id, device_id);
    EXPECT_EQ(controller().message(), c.after);
  }
}

// An operation that ended during a wait (a disconnect, this computer's device revoked) makes no
// further call.
TEST_F(OpenVpnEnrollmentTest, AnOperationEndedDuringAWaitMakesNoFurtherCall) {
  peer().SetRetainedProtocol(VpnProtocol::kOpenVpn);
  const std::string device_id = BindExistingDevice('B');
  // Far more pending answers than needed, so the single call counted below is due to the ended
  // operation and not to a profile signed in the meantime.
  AddFault("POST", ProfilePath(device_id), Pending(5, 99));
  const Started enrollment(peer().EnrollAndConnectOpenVpn(Token(), Begin()));
  ASSERT_TRUE(TurnLoopUntil([&] { return Events("openvpn profile_pending_wait -") == 1; }));
  EXPECT_EQ(controller().message(), kOpenVpnPreparationContinuesText);

  peer().SetStatus(VpnStatus::kDisconnected);
  // Lets the whole 5 s pass, so the wait really ends and the enrollment gets the chance to call
  // again.
  rig_->timers.Advance(milliseconds(5000));
  ASSERT_TRUE(enrollment.Finish());

  EXPECT_EQ(Requests("POST", ProfilePath(device_id)).size(), 1u);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(controller().message(), std::nullopt);
  EXPECT_EQ(CallsOf(rig_->openvpn, "importAndConnect"), 0u);
}

// What a native failure leaves; an OpenVPN failure never turns to WireGuard, even where the
// location offers it.
TEST_F(OpenVpnEnrollmentTest, NativeFailuresEndInOpenVpnsTextsWithoutWireGuard) {
  // method and code say which native call fails and how; found_up is what a probe of the tunnel
  // would answer.
  struct Case {
    std::string name;
    std::string method;
    std::string code;
    // True in every row. Where the expected status is an error, the tunnel would have been found
    // up had it been probed, so the result also shows that no probe was made.
    bool found_up;
    VpnStatus status;
    std::optional<std::string> message;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"no signer for the request", "getOrCreateCsr", "openvpn_signer_unavailable", true,
       VpnStatus::kError, OpenVpnPlatformErrorMessage("openvpn_signer_unavailable"),
       "openvpn native_connect_failed openvpn_signer_unavailable"},
      {"another session's runtime is not probed", "importAndConnect",
       "runtime_owned_by_another_user", true, VpnStatus::kError,
       OpenVpnPlatformErrorMessage("runtime_owned_by_another_user"),
       "openvpn native_connect_failed runtime_owned_by_another_user"},
      {"the tunnel came up all the same", "importAndConnect", "broker_response_timeout", true,
       VpnStatus::kConnected, std::nullopt,
       "openvpn native_state_recovered broker_response_timeout"},
  };
  char key = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    peer().SetStatus(VpnStatus::kDisconnected);
    peer().SetProtocolPreference(VpnProtocolPreference::kOpenVpn);
    BindExistingDevice(++key, false);
    const std::string csr = Csr();
    // Both methods are first set back to success, then the failing one is scripted over them. In
    // the other order the failure would be overwritten, or the one of the previous case would
    // remain.
    rig_->openvpn.Script("getOrCreateCsr", A::Value(csr));
    rig_->openvpn.Script("importAndConnect", A::Value(nullptr));
    rig_->openvpn.Script(c.method, A::Error(c.code, "The native side failed."));
    rig_->openvpn.Script("isConnected", A::Value(c.found_up));
    const size_t probes_before = CallsOf(rig_->openvpn, "isConnected");

    // Goes through the whole connection command, since a turn to WireGuard would be decided around
    // the enrollment and not within it.
    Connect();

    EXPECT_EQ(controller().vpn_status(), c.status);
    EXPECT_EQ(controller().message(), c.message);
    // One probe is expected only after the time-out of importAndConnect, where the tunnel may have
    // come up without an answer. A failed certificate request comes before any connection, and
    // another user's runtime is left alone.
    EXPECT_EQ(
        CallsOf(rig_->openvpn, "isConnected") - probes_before,
        c.method == "importAndConnect" && c.code != "runtime_owned_by_another_user" ? 1u : 0u);
    EXPECT_THAT(trace_.events(), Contains(c.event));
  }
  // Checked once for the whole table: neither WireGuard's connection nor its preparation was
  // called in any case.
  EXPECT_EQ(CallsOf(rig_->wireguard, "connect"), 0u);
  EXPECT_EQ(CallsOf(rig_->wireguard, "prepareConnection"), 0u);
}

// A renewal with the kill switch on: OpenVPN's protection is prepared before WireGuard stops, an
// OpenVPN tunnel is suspended with its protection in force; then the new certificate connects.
TEST_F(OpenVpnEnrollmentTest, ARenewalReplacesTheRunningTunnelUnderOpenVpnsProtection) {
  // The same renewal from each protocol. The end is the same, but WireGuard is disconnected
  // whereas OpenVPN is suspended.
  for (const VpnProtocol running : {VpnProtocol::kWireGuard, VpnProtocol::kOpenVpn}) {
    SCOPED_TRACE(running == VpnProtocol::kWireGuard ? "from WireGuard" : "from OpenVPN");
    trace_.Clear();
    statuses_.clear();
    local_.service().Log().Clear();
    const std::string device_id = BindExistingDevice(running == VpnProtocol::kWireGuard ? 'W' : 'O',
                                                     /*with_profile=*/true);
    peer().SetStatus(VpnStatus::kConnected);
    peer().SetActiveProtocol(running);
    // Clears the protocol a previous round may have left retained, so each round starts with a
    // plain running tunnel.
    peer().SetRetainedProtocol(std::nullopt);
    const size_t suspends_before = CallsOf(rig_->openvpn, "suspendForMigration");
    const size_t wireguard_stops_before = CallsOf(rig_->wireguard, "disconnect");
    // Attached after the state is set up, so the connected status of the preparation is not among
    // the recorded ones.
    RecordStatuses();

    RunTask(controller().RenewOpenVpnProfile());
    // Removes every handler of this signal on the controller, so the next round does not record
    // through two of them.
    QObject::disconnect(rig_->controller.get(), &AppController::changed, nullptr, nullptr);

    EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
    EXPECT_EQ(controller().active_protocol(), VpnProtocol::kOpenVpn);
    // Never shown disconnected while OpenVPN's protection is retained.
    EXPECT_EQ(statuses_, (std::vector<VpnStatus>{VpnStatus::kDisconnecting, VpnStatus::kPreparing,
                                                 VpnStatus::kConnecting, VpnStatus::kConnected}));
    EXPECT_EQ(Requests("POST", ProfilePath(device_id) + "/renew").size(), 1u);
    EXPECT_EQ(CallsOf(rig_->wireguard, "disconnect") - wireguard_stops_before,
              running == VpnProtocol::kWireGuard ? 1u : 0u);
    EXPECT_EQ(CallsOf(rig_->openvpn, "suspendForMigration") - suspends_before,
              running == VpnProtocol::kOpenVpn ? 1u : 0u);
    const std::vector<std::string>& events = trace_.events();
    // The protection's success is looked up by position, because its place before WireGuard's stop
    // is what keeps traffic from leaving unprotected between the two tunnels.
    const auto prepared =
        std::find(events.begin(), events.end(), "openvpn network_protection_prepare_succeeded -");
    ASSERT_NE(prepared, events.end());
    if (running == VpnProtocol::kWireGuard) {
      EXPECT_LT(prepared,
                std::find(events.begin(), events.end(), "wireguard disconnect_started -"));
    }
  }
  // OpenVPN is never plainly disconnected in a renewal; suspending is the step that keeps its
  // protection.
  EXPECT_EQ(CallsOf(rig_->openvpn, "disconnect"), 0u);
}

// A failed renewal leaves the kill switch's protection in force with the renewal's text; without
// the kill switch, the failure's own text.
TEST_F(OpenVpnEnrollmentTest, AFailedRenewalRestoresTheProtectionWithItsText) {
  // refused_by_service chooses where the renewal fails: at the service, after a new request was
  // made, or already at the native signer.
  struct Case {
    std::string name;
    bool kill_switch;
    bool refused_by_service;
    VpnStatus status;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"refused by the service", true, true, VpnStatus::kBlocked, kOpenVpnRenewalKillSwitchText},
      {"no signer for the new request", true, false, VpnStatus::kBlocked,
       kOpenVpnRenewalKillSwitchText},
      {"no signer, kill switch off", false, false, VpnStatus::kError,
       kOpenVpnSignerUnavailableText},
  };
  char key = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device_id = BindExistingDevice(++key, /*with_profile=*/true);
    peer().SetStatus(VpnStatus::kConnected);
    peer().SetActiveProtocol(VpnProtocol::kOpenVpn);
    peer().SetRetainedProtocol(std::nullopt);
    peer().SetKillSwitch(c.kill_switch);
    // The native status agrees with the setting: active and holding with the kill switch, neither
    // without it. The blocked status expected below rests on this answer.
    rig_->openvpn.Script("networkProtectionStatus",
                         A::Value(ProtectionStatusValue(c.kill_switch, c.kill_switch)));
    if (c.refused_by_service) {
      AddFault("POST", ProfilePath(device_id) + "/renew", Refusal(503, "service_unavailable"));
      // Scripted in both branches, so the answer of one case does not decide the next.
      rig_->openvpn.Script("renewCsr", A::Value(Csr()));
    } else {
      rig_->openvpn.Script("renewCsr", A::Error("openvpn_signer_unavailable", "No signer."));
    }

    RunTask(controller().RenewOpenVpnProfile());
    local_.service().Faults().Clear();

    EXPECT_EQ(controller().vpn_status(), c.status);
    EXPECT_EQ(controller().message(), c.message);
    // The operation keeps its name after the failure, which tells a failed renewal from a failed
    // connection.
    EXPECT_EQ(peer().operation_name(), "renew");
    // With the kill switch the protection stays with OpenVPN although its tunnel is gone; without
    // it nothing is retained.
    EXPECT_EQ(controller().retained_protection_protocol(),
              c.kill_switch ? std::optional(VpnProtocol::kOpenVpn) : std::nullopt);
  }
  // The trace is not cleared between the cases, so the events of both kinds of failure can be
  // looked for here, after the loop.
  EXPECT_THAT(trace_.events(),
              Contains("openvpn certificate_renewal_failed openvpn_signer_unavailable"));
  EXPECT_THAT(
      trace_.events(),
      Contains(::testing::StartsWith("openvpn certificate_renewal_failed service_unavail")));
}

// The fixture binds no device by itself, so the renewal has nothing to renew. It must stop before
// asking the native side for a new request.
TEST_F(OpenVpnEnrollmentTest, ARenewalWithoutABoundDeviceAsksForASignIn) {
  RunTask(controller().RenewOpenVpnProfile());

  EXPECT_EQ(controller().vpn_status(), VpnStatus::kError);
  EXPECT_EQ(controller().message(), kSignInBeforeRenewalText);
  EXPECT_EQ(CallsOf(rig_->openvpn, "renewCsr"), 0u);
}

}  // namespace
}  // namespace kivovpn::app::testing
