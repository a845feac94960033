// The password sign-in against the local account service (real HTTPS on loopback) with scripted
// desktop-client channels: what it stores and in which order, refusals that send nothing, the
// message of each stage's failure, an attempt overtaken by a sign-out, a device binding kept
// when the sign-in could not load the device list, and this computer's saved binding taken back
// after a sign-out only from the account's own list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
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
using ::testing::HasSubstr;
using ::testing::Not;
using A = ScriptedAnswer;

// Runs the controller's whole sign-in and checks what reaches the service, the store, the trace
// and the screen state. The fixture starts one service with one account and builds a rig around a
// controller, whose scripted channels record their calls in the fixture's members for the tests to
// read afterwards. Tests that need a clean controller replace the rig, while the service, its log
// and the stored values live on and must be cleared by hand where a case depends on them. A
// sign-in is either run to its end with RunTask or held in a Started while the test turns the loop
// and acts in the middle of it.
constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";

// Copies the characters without a terminating zero, so "correct horse" becomes 13 bytes.
platform::SecretBytes Secret(std::string_view text) { return {text.begin(), text.end()}; }

// Gives an empty string when the arguments are not a map, the field is absent or its value is not
// a string, so callers cannot tell these from a field that is really empty.
std::string FieldOf(const codec::TypedValue& arguments, const char* name) {
  const codec::TypedValueMap* map = arguments.AsMap();
  if (map == nullptr) return {};
  const auto field = map->find(codec::TypedValue(name));
  if (field == map->end() || field->second.AsString() == nullptr) return {};
  return *field->second.AsString();
}
// Drops the bool so that the sign-in fits Started, which is given a QCoro::Task<> here. The task
// is taken by value and so lives in this coroutine's frame until it has been awaited.
QCoro::Task<> Discard(QCoro::Task<bool> task) { static_cast<void>(co_await std::move(task)); }

std::string KeyOf(const codec::TypedValue& arguments) { return FieldOf(arguments, "key"); }

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    RequireCoreApplication();
    account_service::AccountState& state = local_.service().State();
    state.AddAccount({kEmail, kPassword, "Ada"});
    state.AddLocation({"fra-1", "Frankfurt", "DE", "Frankfurt 1"});
    local_.Start();
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    ScriptStore();
    rig_->wireguard.Script("prepareIdentityForAccount",
                           A::Computed([this](const codec::TypedValue&) {
                             // Notes how many writes the store had seen when the identity was
                             // prepared. Zero shows that the token had not been saved yet.
                             writes_before_identity_ = store_writes_.size();
                             return A::Value(nullptr);
                           }));
  }
  // Members are destroyed in reverse order, so without this reset the maps and vectors declared
  // after rig_ would go first, while the rig still held script lambdas that use them.
  ~SignInTest() override { rig_.reset(); }

  // The store as the desktop client keeps it: what was written is read back.
  void ScriptStore() {
    // Scripts belong to the rig, so a test that replaces rig_ and needs a working store must call
    // ScriptStore again. The contents are in stored_, which belongs to the fixture and carries
    // over to the new rig.
    rig_->store.Script("write", A::Computed([this](const codec::TypedValue& arguments) {
                         store_writes_.push_back(KeyOf(arguments));
                         written_values_.push_back(FieldOf(arguments, "value"));
                         stored_[KeyOf(arguments)] = FieldOf(arguments, "value");
                         return A::Value(nullptr);
                       }));
    rig_->store.Script("read", A::Computed([this](const codec::TypedValue& arguments) {
                         const auto found = stored_.find(KeyOf(arguments));
                         // A key that was never written, or was deleted, reads as null and not as
                         // an error.
                         if (found == stored_.end()) return A::Value(nullptr);
                         return A::Value(found->second);
                       }));
    rig_->store.Script("delete", A::Computed([this](const codec::TypedValue& arguments) {
                         // Erasing an absent key does nothing and still answers success, so a
                         // delete leaves no mark in stored_ when the key was not there.
                         stored_.erase(KeyOf(arguments));
                         return A::Value(nullptr);
                       }));
  }
  // The devices page's rows: each device's id, and whether it is marked this computer's.
  std::vector<std::pair<std::string, bool>> ShownRows() {
    return ShownDeviceRows(controller());
  }

  // Builds a fresh list on each call, in log order, so a wait that polls it sees new entries.
  std::vector<std::string> Requests() {
    std::vector<std::string> requests;
    for (const LoggedRequest& request : local_.service().Log().Entries()) {
      requests.push_back(request.method + " " + request.target);
    }
    return requests;
  }
  // The trace never holds the password or a token that was stored.
  void ExpectNoSecretTraced() {
    for (const std::string& event : trace_.events()) {
      EXPECT_THAT(event, Not(HasSubstr(kPassword)));
      for (const std::string& value : written_values_) {
        // Every string contains the empty string, so an empty stored value would fail this check
        // on any event.
        if (!value.empty()) {
          EXPECT_THAT(event, Not(HasSubstr(value)));
        }
      }
    }
  }
  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }

  RecordedTrace trace_;
  LocalServiceForClient local_;
  // Held by pointer so that a test can swap in a new controller while the service keeps running.
  std::unique_ptr<ControllerTestRig> rig_;
  // Keeps order and repeats, which stored_ cannot show because it holds just the last value for
  // each key.
  std::vector<std::string> store_writes_;
  std::vector<std::string> written_values_;
  std::map<std::string, std::string> stored_;
  // Stays empty until the identity is prepared, so comparing it with 0 also fails if that call
  // never came.
  std::optional<size_t> writes_before_identity_;
};

TEST_F(SignInTest, SignsInAndSavesTheTokenOnlyOnceTheIdentityIsBound) {
  // Starting from 4 makes the step visible: a successful sign-in is expected to leave the epoch at
  // 5, exactly one higher.
  peer().SetSessionEpoch(4);
  EXPECT_TRUE(RunTask(controller().SignIn(kEmail, Secret(kPassword))));

  ASSERT_TRUE(controller().profile().has_value());
  EXPECT_EQ(controller().profile()->email, kEmail);
  EXPECT_FALSE(controller().message().has_value());
  EXPECT_FALSE(controller().isSigningIn());
  EXPECT_EQ(controller().session_epoch(), 5);
  EXPECT_EQ(writes_before_identity_, 0u);
  // The exact list also rules out any other write, such as a device binding, during a plain
  // sign-in.
  EXPECT_THAT(store_writes_, ::testing::ElementsAre("access_token"));
  ASSERT_EQ(written_values_.size(), 1u);
  EXPECT_FALSE(written_values_.front().empty());
  EXPECT_FALSE(peer().has_pending_token_save());
  EXPECT_TRUE(controller().deviceCatalogueAvailable());
  // The service logs a request once its reply is out.
  EXPECT_TRUE(TurnLoopUntil([&] { return Requests().size() >= 3; }))
      << ::testing::PrintToString(trace_.events());
  // Fixes order and count together: a repeated login or an extra request would fail here.
  EXPECT_THAT(Requests(),
              ::testing::ElementsAre("POST /v1/auth/login", "GET /v1/me", "GET /v1/devices"));
  // The password went in the body as JSON the service read.
  EXPECT_EQ(local_.service().Log().Entries().front().status, 200);
  // The token is in written_values_ by now, so this looks for it in the trace as well as for the
  // password.
  ExpectNoSecretTraced();
}

TEST_F(SignInTest, ARefusedSignInSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(AppControllerPeer&)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"blocked", [](AppControllerPeer& p) { p.SetStatus(VpnStatus::kBlocked); },
       "Déconnectez le VPN avant de vous connecter à votre compte."},
      {"unconfirmed", [](AppControllerPeer& p) { p.SetTunnelStateUnconfirmed(true); },
       "Déconnectez le VPN avant de vous connecter à votre compte."},
      {"another session",
       [](AppControllerPeer& p) {
         p.SetLastProtectionStatus(VpnProtocol::kWireGuard,
                                   {.active = true, .owned_by_another_user = true});
       },
       "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
       "continuer."},
  };
  for (const Case& c : cases) {
    // A new rig for each case, or the state arranged by the last one could be what refuses this
    // one.
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    c.arrange(peer());
    // Read after the arranging step, so that only a change made by the refused sign-in itself
    // counts.
    const int64_t epoch = controller().session_epoch();
    EXPECT_FALSE(RunTask(controller().SignIn(kEmail, Secret(kPassword)))) << c.name;
    EXPECT_EQ(controller().message(), c.text) << c.name;
    EXPECT_EQ(controller().session_epoch(), epoch) << c.name;
    EXPECT_FALSE(controller().isSigningIn()) << c.name;
  }
  // A pending runtime verification refuses with its own text.
  rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
  peer().SetVerificationPending(true);
  EXPECT_FALSE(RunTask(controller().SignIn(kEmail, Secret(kPassword))));
  EXPECT_TRUE(controller().message().has_value());
  // The service and its log are shared by all the rigs, so this one check covers the four refusals
  // above.
  EXPECT_THAT(Requests(), ::testing::IsEmpty());
}

TEST_F(SignInTest, EachStagesFailureHasItsMessageAndStoresNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string password;
    std::string trace;
    std::string text;
  };
  // The order matters because the cases share one rig. The failing write script of the last case
  // is never put back, so a later case that reaches the token save would fail there too.
  const Case cases[] = {
      {"wrong password", [] {}, "wrong horse", "account failed invalid_credentials",
       "La connexion au compte a échoué. Vérifiez votre adresse e-mail et votre mot de passe."},
      {"profile request",
       [this] {
         RouteFault fault{.status = 500, .body = R"({"error":"internal_error"})"};
         fault.instead_of_operation = true;
         // The cases after this one expect to get past the profile request, so the test relies on
         // the fault being spent on a single request.
         local_.service().Faults().Add("GET", "/v1/me", fault);
       },
       kPassword, "account failed unknown_error",
       "Votre connexion a été acceptée, mais les informations du compte ne peuvent pas être "
       "chargées pour le moment. Réessayez plus tard."},
      {"identity",
       [this] {
         rig_->wireguard.Script("prepareIdentityForAccount",
                                A::Error("wireguard_key_failed", "no key"));
       },
       kPassword, "account failed native_operation_failed",
       "Impossible de préparer l’identité VPN sécurisée de cet appareil."},
      {"token save",
       [this] { rig_->store.Script("write", A::Error("secure_storage_write_failed", "disk")); },
       kPassword, "account failed secure_storage_write_failed",
       "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez."},
  };
  for (const Case& c : cases) {
    store_writes_.clear();
    trace_.Clear();
    c.arrange();
    EXPECT_FALSE(RunTask(controller().SignIn(kEmail, Secret(c.password)))) << c.name;
    EXPECT_EQ(controller().message(), c.text) << c.name;
    EXPECT_FALSE(controller().profile().has_value()) << c.name;
    EXPECT_THAT(store_writes_, ::testing::IsEmpty()) << c.name;
    EXPECT_FALSE(controller().isSigningIn()) << c.name;
    // One event that starts with the expected text is enough. The traced code is not always the
    // one received: internal_error is traced as unknown_error and wireguard_key_failed as
    // native_operation_failed, while secure_storage_write_failed appears unchanged.
    bool traced = false;
    for (const std::string& event : trace_.events()) traced |= event.starts_with(c.trace);
    EXPECT_TRUE(traced) << c.name << ": " << ::testing::PrintToString(trace_.events());
    // Puts a successful identity answer back, or the token save case would stop at the identity
    // step.
    rig_->wireguard.Script("prepareIdentityForAccount", A::Value(nullptr));
  }
  ExpectNoSecretTraced();
}

// A second sign-in while one runs is refused without a request; a sign-out during the profile
// request ends the first silently.
TEST_F(SignInTest, AnAttemptOvertakenEndsSilently) {
  // Holding the profile reply for 300 ms leaves time for the second sign-in and the sign-out while
  // the first attempt is still running.
  RouteFault held{.delay_before_headers = std::chrono::milliseconds(300)};
  local_.service().Faults().Add("GET", "/v1/me", held);
  // Starts as true so that the later check for false proves the coroutine ran on and stored its
  // result.
  bool first = true;
  // A named closure: the coroutine reads its captures after this statement.
  const auto sign_in = [&]() -> QCoro::Task<> {
    first = co_await controller().SignIn(kEmail, Secret(kPassword));
  };
  Started running(sign_in());
  // Reaching the profile request means the login was already accepted, so the sign-out below
  // interrupts an attempt that could otherwise go on to save a token.
  ASSERT_TRUE(TurnLoopUntil([&] {
    const std::vector<std::string> requests = Requests();
    return !requests.empty() && requests.back() == "GET /v1/me";
  }));
  // The refused call must not disturb the attempt in progress: the signing-in state stays on and
  // no message appears.
  EXPECT_FALSE(RunTask(controller().SignIn(kEmail, Secret(kPassword))));
  EXPECT_TRUE(controller().isSigningIn());
  EXPECT_FALSE(controller().message().has_value());

  RunTask(controller().SignOut());
  ASSERT_TRUE(running.Finish());
  EXPECT_FALSE(first);
  EXPECT_FALSE(controller().isSigningIn());
  EXPECT_FALSE(controller().profile().has_value());
  EXPECT_FALSE(controller().message().has_value());
  EXPECT_THAT(store_writes_, ::testing::IsEmpty());
  const std::vector<std::string> requests = Requests();
  // SignIn was called twice, but a single login request shows that the second call stopped before
  // the network.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /v1/auth/login"), 1);
}

// The binding to this computer's device goes only on a device list this sign-in got: a failed
// load says nothing about the device.
TEST_F(SignInTest, ADeviceListThatFailedKeepsTheBinding) {
  struct Case {
    const char* name;
    std::optional<RouteFault> fault;
    // How far to move the rig's timers once the device request is out. Zero means the case ends
    // without that.
    std::chrono::milliseconds advance;
    bool kept;
  };
  RouteFault unavailable{.status = 503, .body = R"({"error":"service_unavailable"})"};
  unavailable.instead_of_operation = true;
  // The 21 seconds of the time-out case pass on the rig's timers, so the client gives up while the
  // service is still holding its reply for 5 seconds.
  RouteFault hanging{.delay_before_headers = std::chrono::seconds(5)};
  const Case cases[] = {
      {"503", unavailable, std::chrono::milliseconds(0), true},
      {"time-out", hanging, std::chrono::seconds(21), true},
      {"a list without it", std::nullopt, std::chrono::milliseconds(0), false},
  };
  for (const Case& c : cases) {
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    ScriptStore();
    rig_->wireguard.Script("prepareIdentityForAccount", A::Value(nullptr));
    // The account has no devices in this test, so a list that does load cannot contain dev-gone.
    peer().SetCurrentDeviceId("dev-gone");
    if (c.fault) local_.service().Faults().Add("GET", "/v1/devices", *c.fault);
    Started running(Discard(controller().SignIn(kEmail, Secret(kPassword))));
    // Advancing before the device request is out could time out the login or the profile request
    // instead, and the sign-in itself would then fail.
    if (c.advance.count() > 0) {
      ASSERT_TRUE(TurnLoopUntil([&] {
        const std::vector<std::string> requests = Requests();
        return !requests.empty() && requests.back() == "GET /v1/devices";
      })) << c.name;
      rig_->timers.Advance(c.advance);
    }
    ASSERT_TRUE(running.Finish()) << c.name;
    // The user is signed in in all three cases: a device list that fails to load does not undo the
    // sign-in.
    EXPECT_TRUE(controller().profile().has_value()) << c.name;
    // Looks at the delete calls and not at stored_, because the binding was set only in the
    // controller and the store never held it.
    bool erased = false;
    for (const codec::TypedValue& arguments : rig_->store.ArgumentsOf("delete")) {
      erased |= KeyOf(arguments) == "current_device_id";
    }
    if (c.kept) {
      EXPECT_EQ(controller().current_device_id(), "dev-gone") << c.name;
      EXPECT_FALSE(erased) << c.name;
    } else {
      EXPECT_FALSE(controller().current_device_id().has_value()) << c.name;
      EXPECT_TRUE(erased) << c.name;
    }
    // Without this, the next case's wait for the device request could be met at once by this
    // case's entry.
    local_.service().Log().Clear();
  }
}

// This computer's identity and its registration outlive a session: signing out and in again
// finds the device on the account's list and marks it as this computer's at once.
TEST_F(SignInTest, SigningOutAndInAgainKeepsThisComputersDeviceMarked) {
  local_.service().State().AddDevice(kEmail, {"dev-mine", "Bureau", "fra-1"});
  local_.service().State().AddDevice(kEmail, {"dev-other", "Portable", "fra-1"});
  ASSERT_TRUE(RunTask(controller().SignIn(kEmail, Secret(kPassword))));
  // As the connection that registered this computer left it.
  peer().SetCurrentDeviceId("dev-mine");
  // The binding is set both in the controller and in the store, since the sign-out clears the
  // first and the next sign-in has to recover it from the second.
  stored_["current_device_id"] = "dev-mine";

  RunTask(controller().SignOut());
  ASSERT_FALSE(controller().profile().has_value());
  EXPECT_FALSE(controller().current_device_id().has_value());
  EXPECT_THAT(ShownRows(), ::testing::IsEmpty());

  ASSERT_TRUE(RunTask(controller().SignIn(kEmail, Secret(kPassword))));
  EXPECT_EQ(controller().current_device_id(), "dev-mine");
  // With two devices on the account, this shows that the mark follows the saved id and is not put
  // on every row.
  EXPECT_THAT(ShownRows(), ::testing::UnorderedElementsAre(::testing::Pair("dev-mine", true),
                                                           ::testing::Pair("dev-other", false)));
  ASSERT_TRUE(peer().last_device_location().has_value());
  // The location comes back with the device: dev-mine was added with fra-1, the one location the
  // fixture defines.
  EXPECT_EQ(peer().last_device_location()->id, "fra-1");
  EXPECT_EQ(stored_["current_device_id"], "dev-mine");
}

// A saved binding comes back only on a list this sign-in got that holds its device: another
// account's device is forgotten, while a list that failed leaves it saved for a later sign-in.
TEST_F(SignInTest, ASavedBindingComesBackOnlyOnAListThatHoldsIt) {
  local_.service().State().AddDevice(kEmail, {"dev-mine", "Bureau", "fra-1"});
  struct Case {
    const char* name;
    const char* saved;
    // When true, the list request gets a 503, so the sign-in cannot learn whether the saved device
    // belongs to the account.
    bool list_fails;
    bool kept_saved;
  };
  const Case cases[] = {
      {"another account's device", "dev-elsewhere", false, false},
      {"a list that failed", "dev-mine", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    // Values stored by the previous case outlive its rig, and a leftover binding or token would
    // blur what this case shows.
    stored_.clear();
    ScriptStore();
    rig_->wireguard.Script("prepareIdentityForAccount", A::Value(nullptr));
    // The new controller is given no binding directly, so the store is the only place one could
    // come from.
    stored_["current_device_id"] = c.saved;
    if (c.list_fails) {
      RouteFault unavailable{.status = 503, .body = R"({"error":"service_unavailable"})"};
      unavailable.instead_of_operation = true;
      local_.service().Faults().Add("GET", "/v1/devices", unavailable);
    }

    ASSERT_TRUE(RunTask(controller().SignIn(kEmail, Secret(kPassword))));

    EXPECT_FALSE(controller().current_device_id().has_value());
    // The controller has no binding in either case, so the store tells them apart: dev-elsewhere
    // is deleted because a loaded list lacks it, and dev-mine stays because no list arrived.
    EXPECT_EQ(stored_.count("current_device_id"), c.kept_saved ? 1u : 0u);
    // In the first case the account's own dev-mine may be shown, but it must not be marked, since
    // the saved id named another device.
    for (const auto& [id, is_current] : ShownRows()) EXPECT_FALSE(is_current) << id;
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
