// The saved session against the local account service (real HTTPS on loopback, virtual time): what
// each answer or failure of the token's proof leaves (pending, unreadable, the message, the trace
// and the store's calls), the retry schedules, and the local expiry while a connection command
// hangs and a sign-in's token save is still running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/controller_texts.h"
#include "app/core/session/saved_session_failure.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using account_service::LoggedRequest;
using account_service::RouteFault;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using ::testing::Contains;
using ::testing::Not;
using A = ScriptedAnswer;

constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";
constexpr char kMePath[] = "/v1/me";
constexpr char kTokenKey[] = "access_token";
constexpr char kDeviceKey[] = "current_device_id";
// The expected texts are written out here, so a change of wording in the app shows up as a failed
// comparison.
constexpr char kUnreachable[] =
    "Impossible de joindre le service de connexion. Vérifiez votre connexion Internet puis "
    "réessayez.";
constexpr char kUnavailable[] =
    "Le service de connexion est momentanément indisponible. Réessayez plus tard.";
constexpr char kUnreadable[] =
    "Votre session enregistrée ne peut pas être lue. Réessayez la vérification.";
constexpr char kNetworkAttempt[] =
    "La tentative de connexion réseau a échoué. Cela ne permet pas de déterminer si le service "
    "est indisponible.";
constexpr char kAddressUnresolved[] =
    "KivoVPN ne peut pas résoudre l’adresse du service de connexion.";
constexpr char kNotErased[] =
    "La session enregistrée n’a pas pu être effacée. Réessayez la déconnexion du compte.";

// Every request of the route is refused so, until the faults are cleared.
RouteFault Refusal(int status, const std::string& code) {
  // The raw string is cut around the code: Refusal(401, "unauthorized") gives the body
  // {"error":"unauthorized"}. The code is not escaped, so it must hold no quotes or backslashes.
  RouteFault fault{.status = status, .body = R"({"error":")" + code + R"("})"};
  fault.instead_of_operation = true;
  // The longest schedule below sends 15 requests, so the fault cannot run out in the middle of a
  // test and let a retry succeed by surprise.
  fault.times = 1000;
  return fault;
}

// Expects a map with a text under "key" and dereferences without checking, so it suits only
// channels whose calls all carry one, as the store's do here.
std::string KeyOf(const codec::TypedValue& arguments) {
  return *codec::Find(*arguments.AsMap(), "key")->AsString();
}

// The desktop client's store as texts by key; a key in `failing` fails every read and delete.
struct StoreEntries {
  std::map<std::string, std::string> entries;
  std::set<std::string> failing;

  // The scripts keep a pointer to this object, so it must stay at its address for as long as `end`
  // can be called. "write" is left unscripted; a test that expects one adds it.
  void ServeOn(ScriptedChannelEnd& end) {
    end.Script("read", A::Computed([this](const codec::TypedValue& arguments) {
                 const std::string key = KeyOf(arguments);
                 // The failing keys are looked at before the entries, so a key can be unreadable
                 // even when it holds nothing. That keeps "cannot be read" apart from "not there",
                 // which is a null answer and no error.
                 if (failing.contains(key))
                   return A::Error("storage_decryption_failed", "Unreadable.");
                 const auto found = entries.find(key);
                 return found == entries.end() ? A::Value(nullptr) : A::Value(found->second);
               }));
    end.Script("delete", A::Computed([this](const codec::TypedValue& arguments) {
                 const std::string key = KeyOf(arguments);
                 // A refused delete leaves the entry in place, so a test can still find the token
                 // that was not erased.
                 if (failing.contains(key)) return A::Error("storage_access_denied", "Refused.");
                 entries.erase(key);
                 return A::Value(nullptr);
               }));
  }
};

// The store calls of `end` as "method key", in order.
std::vector<std::string> StoreCalls(const ScriptedChannelEnd& end) {
  std::vector<std::string> calls;
  for (const ScriptedChannelEnd::Call& call : end.calls()) {
    calls.push_back(call.method + " " + KeyOf(call.arguments));
  }
  return calls;
}

// The fixture keeps one service and one real token for the whole test, while MakeRig() gives a
// fresh controller and store as often as a table needs. Because the service's log runs on across
// rigs, request counts are totals since the fixture began, not since the last MakeRig(). Tests
// either start a controller with Initialize() or put it in a chosen state through the peer and
// drive one step of it.
class SavedSessionTest : public ::testing::Test {
 protected:
  SavedSessionTest() {
    RequireCoreApplication();
    local_.service().State().AddAccount({kEmail, kPassword, "Ada"});
    local_.Start();
    // The login goes straight to the service's state, without a controller or a connection. It
    // yields a token the service itself issued, so /v1/me accepts it unless a fault says
    // otherwise.
    const account_service::ServiceReply reply = local_.service().State().Handle(
        {"POST",
         {"v1", "auth", "login"},
         "",
         nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump()});
    token_ = reply.body->at("access_token").get<std::string>();
  }
  // The rig goes first because its store scripts point into `store_`, which is declared later and
  // would otherwise be destroyed before it.
  ~SavedSessionTest() override { rig_.reset(); }

  // A fresh controller on `api`, its store holding the token.
  void MakeRig(ApiClientSettings api) {
    rig_ = std::make_unique<ControllerTestRig>(std::move(api));
    // `store_` is assigned in place, which drops the entries and failing keys of the case before
    // and keeps the address that ServeOn() hands to the scripts.
    store_ = StoreEntries{};
    store_.entries[kTokenKey] = token_;
    store_.ServeOn(rig_->store);
  }
  size_t Requests(std::string_view method, std::string_view target) {
    size_t count = 0;
    for (const LoggedRequest& request : local_.service().Log().Entries()) {
      if (request.method == method && request.target == target) ++count;
    }
    return count;
  }
  size_t MeRequests() { return Requests("GET", kMePath); }
  // Advances virtual time by `step` and lets the retry that fires reach the service.
  void AdvanceTo(milliseconds step, size_t requests) {
    // `requests` is the expected total, not an increase: AdvanceTo(milliseconds(499), 1) says that
    // nothing new was sent, AdvanceTo(milliseconds(1), 2) that one more was. The wait also asks
    // for the recovery to be over, because the service logs a request before the controller has
    // dealt with the answer, and the next retry is not armed until then. Moving the clock sooner
    // would miss it.
    rig_->timers.Advance(step);
    ASSERT_TRUE(TurnLoopUntil([&] { return MeRequests() >= requests && !Recovering(); }));
    EXPECT_EQ(MeRequests(), requests);
  }
  // The account's trace events only: short enough to read when a case fails.
  std::vector<std::string> AccountEvents() const {
    std::vector<std::string> events;
    for (const std::string& event : trace_.events()) {
      if (event.starts_with("account ")) events.push_back(event);
    }
    return events;
  }
  bool Recovering() { return controller().isRecoveringSavedSession(); }
  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }

  // Public for the arrangements of the tables.
 public:
  // A test body belongs to a class derived from the fixture, and C++ lets it reach protected
  // members only through its own type. The tables' functions take a SavedSessionTest&, so what
  // they touch has to be public.
  RecordedTrace trace_;
  LocalServiceForClient local_;
  std::unique_ptr<ControllerTestRig> rig_;
  StoreEntries store_;
  std::string token_;
};

// A rejection costs the user the saved token, so the table pins where it begins: status 401 with
// the exact code "unauthorized" and no local cause. A capital letter in the code, or a local
// diagnostic such as network_timeout beside it, turns the same 401 into a failure that keeps the
// token and shows a text.
TEST(SavedSessionFailureTest, OnlyTheServicesOwnRefusalRejectsTheToken) {
  struct Case {
    std::string name;
    // The failures are stored as exception pointers, so that exceptions of unrelated types fit one
    // table and reach the classifier with their own type.
    std::exception_ptr failure;
    SavedSessionFailure expected;
  };
  const UtcInstant now{};
  const Case cases[] = {
      {"the service's 401 unauthorized",
       std::make_exception_ptr(
           ApiException::FromResponse(R"({"error":"unauthorized"})", now, std::nullopt, 401)),
       {.rejected = true, .message = std::nullopt}},
      {"a 401 whose code is not the one",
       std::make_exception_ptr(
           ApiException::FromResponse(R"({"error":"Unauthorized"})", now, std::nullopt, 401)),
       {.rejected = false, .message = kUnavailable}},
      {"an unauthorized made here without a cause",
       std::make_exception_ptr(ApiException::Local(401, "unauthorized")),
       {.rejected = true, .message = std::nullopt}},
      {"an unauthorized made here for a local cause",
       std::make_exception_ptr(
           ApiException(ApiExceptionFields{.status_code = 401,
                                           .error_code = "unauthorized",
                                           .local_diagnostic_code = "network_timeout"})),
       {.rejected = false, .message = kNetworkAttempt}},
      {"the addresses not resolved",
       std::make_exception_ptr(
           ApiException::ResolutionUnavailable("api_resolution_unavailable", std::nullopt)),
       {.rejected = false, .message = kAddressUnresolved}},
      {"resolution unavailable without a cause",
       std::make_exception_ptr(ApiException::Local(503, "api_resolution_unavailable")),
       {.rejected = false, .message = kUnreachable}},
      {"a time-out",
       std::make_exception_ptr(ApiException::RequestTimeout()),
       {.rejected = false, .message = kUnreachable}},
      {"a 500",
       std::make_exception_ptr(ApiException::FromResponse("{}", now, std::nullopt, 500)),
       {.rejected = false, .message = kUnavailable}},
      {"a socket failure",
       std::make_exception_ptr(TransportFailure(FailureKind::kSocket, "Connection refused.")),
       {.rejected = false, .message = kUnreachable}},
      {"a TLS failure",
       std::make_exception_ptr(TransportFailure(FailureKind::kTls, "Bad chain.")),
       {.rejected = false, .message = kUnreachable}},
      {"a store failure",
       std::make_exception_ptr(FormatError("Bad value.")),
       {.rejected = false, .message = kUnavailable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SavedSessionFailure verdict = ClassifySavedSessionFailure(c.failure);
    EXPECT_EQ(verdict.rejected, c.expected.rejected);
    EXPECT_EQ(verdict.message, c.expected.message);
  }
}

TEST_F(SavedSessionTest, StartUpProvesTheSavedTokenOrSaysWhyItCannot) {
  struct Case {
    std::string name;
    // The defaults describe a start that nothing disturbs, so a row names just what differs from
    // it. Designated initialisers must follow the order of declaration, so a new field's place
    // here decides its place in the rows.
    std::function<void(SavedSessionTest&)> arrange = [](SavedSessionTest&) {};
    std::function<ApiClientSettings(SavedSessionTest&)> api = [](SavedSessionTest& t) {
      return t.local_.ByName();
    };
    // Virtual time the test lets pass once the request reached the service (a stall).
    std::optional<milliseconds> stall = std::nullopt;
    bool signed_in = false;
    bool pending = false;
    bool unreadable = false;
    // `message` belongs to the saved session and goes with a pending proof; `controller_message`
    // is the general one, used when a refused token could not be erased.
    std::optional<std::string> message = std::nullopt;
    std::optional<std::string> controller_message = std::nullopt;
    std::string trace;
    bool token_erased = false;
    bool retry_armed = false;
  };
  // The fault is captured by value, because the returned function runs in the loop further down,
  // long after this call has ended.
  const auto me_fault = [](RouteFault fault) {
    return [fault](SavedSessionTest& t) { t.local_.service().Faults().Add("GET", kMePath, fault); };
  };
  const auto by_name_on = [](std::string host) {
    return [host](SavedSessionTest& t) {
      ApiClientSettings settings = t.local_.AsBuiltIn();
      // The address and the built-in origin are changed together, so the client still treats the
      // host as its own and asks the tunnel's channel to resolve it. The port is read when the row
      // runs.
      settings.base_uri = "https://" + host + ":" + std::to_string(t.local_.service().Port());
      settings.builtin_origin = settings.base_uri;
      return settings;
    };
  };
  const std::vector<Case> cases = {
      {.name = "no token",
       .arrange = [](SavedSessionTest& t) { t.store_.entries.erase(kTokenKey); },
       .trace = "account skipped no_saved_session"},
      {.name = "200", .signed_in = true, .trace = "account saved_session_verification_succeeded -"},
      {.name = "401 unauthorized",
       .arrange = me_fault(Refusal(401, "unauthorized")),
       .trace = "account saved_session_verification_rejected unauthorized",
       .token_erased = true},
      {.name = "401 Unauthorized is not the refusal",
       .arrange = me_fault(Refusal(401, "Unauthorized")),
       .pending = true,
       .message = kUnavailable,
       .trace = "account saved_session_verification_pending api_error",
       .retry_armed = true},
      {.name = "no headers before the time runs out",
       .arrange = me_fault(RouteFault{.delay_before_headers = hours(1)}),
       .stall = std::chrono::seconds(20),
       .pending = true,
       .message = kUnreachable,
       .trace = "account saved_session_verification_pending request_timeout",
       .retry_armed = true},
      {.name = "the resolver fails",
       .arrange =
           [](SavedSessionTest& t) {
             // The code of this channel error is what the trace must show, so the cause survives
             // the way up through the client.
             t.rig_->wireguard.Script("resolveApiAddresses",
                                      A::Error("api_bootstrap_unavailable", "No such host."));
           },
       .api = [](SavedSessionTest& t) { return t.local_.AsBuiltIn(); },
       .pending = true,
       .message = kAddressUnresolved,
       .trace = "account saved_session_verification_pending api_bootstrap_unavailable",
       .retry_armed = true},
      {.name = "500",
       .arrange = me_fault(Refusal(500, "internal_error")),
       .pending = true,
       .message = kUnavailable,
       .trace = "account saved_session_verification_pending unknown_error",
       .retry_armed = true},
      {.name = "connection refused",
       .api =
           [](SavedSessionTest& t) {
             // Nothing is expected to listen on port 1, so the connection is refused before any
             // TLS or HTTP.
             ApiClientSettings settings = t.local_.ByName();
             settings.base_uri = "https://localhost:1";
             return settings;
           },
       .pending = true,
       .message = kUnreachable,
       .trace = "account saved_session_verification_pending network_error",
       .retry_armed = true},
      {.name = "a certificate for another host",
       .arrange =
           [](SavedSessionTest& t) {
             // The name resolves to the loopback address, so the connection does reach the local
             // service. It fails on the certificate alone, which does not cover this host.
             t.rig_->wireguard.Script("resolveApiAddresses",
                                      A::Value(codec::TypedValueList{"127.0.0.1"}));
           },
       .api = by_name_on("accounts.kivo.test"),
       .pending = true,
       .message = kUnreachable,
       .trace = "account saved_session_verification_pending tls_handshake_failed",
       .retry_armed = true},
      {.name = "an unreadable store",
       .arrange = [](SavedSessionTest& t) { t.store_.failing.insert(kTokenKey); },
       .pending = true,
       .unreadable = true,
       .message = kUnreadable,
       .trace = "account saved_session_storage_unavailable storage_decryption_failed",
       .retry_armed = true},
      {.name = "a refused token that cannot be erased",
       .arrange =
           [](SavedSessionTest& t) {
             // The "delete" script set here replaces the one from ServeOn(), so erasing the token
             // is refused as well. The service's verdict still stands: nothing is pending and no
             // retry is armed, but the token stays and the user is told so.
             t.local_.service().Faults().Add("GET", kMePath, Refusal(401, "unauthorized"));
             t.store_.failing.insert(kDeviceKey);
             t.rig_->store.Script("delete", A::Error("storage_access_denied", "Refused."));
           },
       .controller_message = kNotErased,
       .trace = "account saved_session_verification_rejected unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: `arrange` changes the rig, the store and the faults, so it needs the new
    // rig and must come after the old faults are cleared. The trace is emptied last, so what it
    // holds afterwards comes from the start-up.
    MakeRig(c.api(*this));
    local_.service().Faults().Clear();
    c.arrange(*this);
    trace_.Clear();
    // The service's log still holds the requests of earlier cases, so the stall below waits for a
    // count above this one.
    const size_t requests_before = MeRequests();

    const Started startup(controller().Initialize());
    if (c.stall) {
      // The request must be at the service before the clock moves, or the 20 s could pass before
      // its time limit counts. The headers are held back for an hour, so the limit is what ends
      // it.
      ASSERT_TRUE(TurnLoopUntil([&] { return MeRequests() > requests_before; }));
      rig_->timers.Advance(*c.stall);
    }
    ASSERT_TRUE(startup.Finish());

    EXPECT_EQ(controller().profile().has_value(), c.signed_in);
    EXPECT_EQ(controller().saved_session_verification_pending(), c.pending);
    EXPECT_EQ(controller().token_store_unreadable(), c.unreadable);
    EXPECT_EQ(controller().saved_session_message(), c.message);
    EXPECT_EQ(controller().message(), c.controller_message);
    EXPECT_THAT(AccountEvents(), Contains(c.trace));
    EXPECT_EQ(peer().session_retry_armed(), c.retry_armed);
    const std::vector<std::string> calls = StoreCalls(rig_->store);
    // One attempt to erase is expected after a refusal, whether it works (`token_erased`) or not
    // (`controller_message` set). In the other rows the count is 0: a failure that proves nothing
    // about the token must not touch it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete access_token"),
              c.token_erased || c.controller_message ? 1 : 0);
    // The row without a token is recognised by its name, so renaming it there means changing it
    // here.
    EXPECT_EQ(store_.entries.contains(kTokenKey), !c.token_erased && c.name != "no token");
    // A token is never written, and never traced.
    EXPECT_THAT(calls, Not(Contains("write access_token")));
    for (const std::string& line : DiagnosticLog::RecentLines()) {
      EXPECT_EQ(line.find(token_), std::string::npos);
    }
  }
}

TEST_F(SavedSessionTest, AnUnreachableServiceIsAskedThreeTimesThenLeftAlone) {
  MakeRig(local_.AsBuiltIn());
  rig_->wireguard.Script("resolveApiAddresses", A::Value(codec::TypedValueList{"127.0.0.1"}));
  local_.service().Faults().Add("GET", kMePath, Refusal(503, "service_unavailable"));
  ASSERT_TRUE(Started(controller().Initialize()).Finish());
  ASSERT_EQ(MeRequests(), 1u);
  // Start-up has already asked for the addresses, so the later counts are measured from here.
  const size_t resolutions = rig_->wireguard.ArgumentsOf("resolveApiAddresses").size();

  // +0.5 s, +2.0 s and +5.0 s, each asking for the addresses again.
  AdvanceTo(milliseconds(499), 1);
  AdvanceTo(milliseconds(1), 2);
  // Each moment is tried one millisecond early and then exactly. The steps add up from the first
  // failure: 499 + 1 = 500, then 1499 + 1 more makes 2000, then 2999 + 1 more makes 5000. With the
  // start-up's own request that is four in all.
  AdvanceTo(milliseconds(1499), 2);
  AdvanceTo(milliseconds(1), 3);
  AdvanceTo(milliseconds(2999), 3);
  AdvanceTo(milliseconds(1), 4);
  EXPECT_EQ(rig_->wireguard.ArgumentsOf("resolveApiAddresses").size(), resolutions + 3);
  AdvanceTo(hours(1), 4);
  EXPECT_FALSE(peer().session_retry_armed());
  EXPECT_EQ(controller().saved_session_message(), kUnavailable);

  // The button starts over at once and at 0.5 s, resolving the addresses again.
  RunTask(controller().RetrySavedSessionVerification());
  EXPECT_EQ(MeRequests(), 5u);
  EXPECT_EQ(rig_->wireguard.ArgumentsOf("resolveApiAddresses").size(), resolutions + 4);
  AdvanceTo(milliseconds(499), 5);
  AdvanceTo(milliseconds(1), 6);

  // The service is back: the next retry signs the user in and nothing more is armed.
  local_.service().Faults().Clear();
  // The retry before this one fired at 0.5 s after the button, so 1500 ms more is the 2.0 s step
  // of the same schedule.
  AdvanceTo(milliseconds(1500), 7);
  ASSERT_TRUE(controller().profile().has_value());
  EXPECT_FALSE(controller().saved_session_verification_pending());
  EXPECT_EQ(controller().saved_session_message(), std::nullopt);
  EXPECT_FALSE(peer().session_retry_armed());
  // Success also rewinds the schedule, so a later failure would begin again with the first delay.
  EXPECT_EQ(peer().session_retry_index(), 0u);
}

TEST_F(SavedSessionTest, ADeferredConnectionAtLaunchKeepsTheLongScheduleGoing) {
  MakeRig(local_.ByName());
  local_.service().Faults().Add("GET", kMePath, Refusal(503, "service_unavailable"));
  // The state is set through the peer instead of Initialize(), so no request has been sent and the
  // count can start at 0.
  peer().SetInitialized(true);
  peer().SetAutoConnectOnLaunch(true);
  peer().SetDeferredStartupAutoConnect(true);
  peer().SetSavedSessionPending(true);
  peer().ScheduleSavedSessionVerificationRetry();

  // The delays climb for six steps, 33.25 s together, and then stay at 30 s for nine more. 33.25 +
  // 270 puts the fifteenth and last retry 303.25 s after the first arming.
  const milliseconds kDelays[] = {milliseconds(250),   milliseconds(1000),  milliseconds(2000),
                                  milliseconds(5000),  milliseconds(10000), milliseconds(15000),
                                  milliseconds(30000), milliseconds(30000), milliseconds(30000),
                                  milliseconds(30000), milliseconds(30000), milliseconds(30000),
                                  milliseconds(30000), milliseconds(30000), milliseconds(30000)};
  size_t requests = 0;
  for (const milliseconds delay : kDelays) {
    SCOPED_TRACE(requests);
    AdvanceTo(delay - milliseconds(1), requests);
    // The count rises before the call, so the exact millisecond must bring one more request than
    // the step before it.
    AdvanceTo(milliseconds(1), ++requests);
  }
  AdvanceTo(hours(1), requests);
  EXPECT_EQ(requests, 15u);
  // Still waiting for a session to connect with.
  EXPECT_TRUE(controller().deferred_startup_auto_connect());
}

TEST_F(SavedSessionTest, ARetryFiringAfterTheSessionChangedDoesNothing) {
  MakeRig(local_.ByName());
  peer().SetInitialized(true);
  peer().SetSavedSessionPending(true);
  peer().ScheduleSavedSessionVerificationRetry();
  ASSERT_TRUE(peer().session_retry_armed());
  // The retry was armed under the old epoch. Raising the number leaves the timer armed but makes
  // its session out of date, which the retry has to notice when it fires.
  peer().SetSessionEpoch(controller().session_epoch() + 1);

  // An unchanged count of store calls shows that the stale retry stops before it even reads the
  // token, not merely before it sends it.
  const size_t store_calls = rig_->store.calls().size();
  AdvanceTo(minutes(1), 0);
  EXPECT_EQ(rig_->store.calls().size(), store_calls);
  EXPECT_FALSE(peer().session_retry_armed());
  EXPECT_FALSE(controller().profile().has_value());
}

TEST_F(SavedSessionTest, ALateAnswerForAnEndedSessionIsDiscarded) {
  MakeRig(local_.ByName());
  // The delay opens a gap between the request and its answer, in which the test can change the
  // epoch. The load was given the old number, so its good answer must not sign anybody in.
  local_.service().Faults().Add("GET", kMePath,
                                RouteFault{.delay_before_headers = milliseconds(300)});
  const int64_t epoch = controller().session_epoch();
  const Started load(
      peer().LoadProfile(platform::SecretBytes(token_.begin(), token_.end()), epoch));
  ASSERT_TRUE(TurnLoopUntil([&] { return MeRequests() == 1; }));
  // A sign-in began meanwhile.
  peer().SetSessionEpoch(epoch + 1);
  ASSERT_TRUE(load.Finish());

  EXPECT_FALSE(controller().profile().has_value());
  EXPECT_THAT(AccountEvents(), Contains("account discarded superseded"));
  EXPECT_THAT(AccountEvents(), Not(Contains("account saved_session_verification_succeeded -")));
}

TEST_F(SavedSessionTest, AnExpiryDuringAHangingCommandWaitsForTheTokenSaveBeforeErasing) {
  struct Case {
    std::string name;
    bool save_fails;
    bool erase_fails;
  };
  const Case cases[] = {
      {"the save lands", false, false},
      {"the save fails", true, false},
      {"the erase fails", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool save_fails = c.save_fails;
    MakeRig(local_.ByName());
    if (c.erase_fails) store_.failing.insert(kTokenKey);
    // The write stays unanswered until the test takes it, which keeps the sign-in's token save
    // open while the session expires.
    rig_->store.Script("write", A::Late());
    peer().SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    peer().SetCurrentDeviceId("device-1");
    store_.entries[kDeviceKey] = "device-1";
    controller().SelectSection(AppSection::kDevices);
    // The command waits on this gate and so hangs until the test completes it near the end of the
    // case. The expiry has to finish without it.
    Completion gate;
    const Completion command = peer().RunConnectionCommand(
        [gate](VpnOperationId) -> QCoro::Task<> { co_await gate.Wait(); }, VpnStatus::kPreparing);
    const Started save(peer().SaveTokenAsPending(platform::SecretBytes{'n', 'e', 'w'}));
    ASSERT_TRUE(TurnLoopUntil([&] { return rig_->store.HeldCount() == 1; }));

    const Started expiry(peer().ExpireLocalSession());
    // The session's visible state goes at once, without waiting for the save or the command. As
    // the hanging command may have left a tunnel behind, the status becomes an error marked as
    // unconfirmed rather than disconnected.
    ASSERT_TRUE(TurnLoopUntil([&] { return controller().vpn_status() == VpnStatus::kError; }));
    EXPECT_TRUE(controller().tunnel_state_unconfirmed());
    EXPECT_FALSE(controller().profile().has_value());
    EXPECT_EQ(controller().current_device_id(), std::nullopt);
    EXPECT_EQ(controller().selected_section(), AppSection::kConnection);
    EXPECT_TRUE(peer().sign_in_prompt());
    EXPECT_TRUE(controller().local_session_clearing());
    // Nothing is erased while the sign-in's token is still being saved.
    SettleLoop();
    EXPECT_THAT(StoreCalls(rig_->store), Not(Contains("delete access_token")));
    EXPECT_FALSE(expiry.done());

    if (save_fails) {
      rig_->store.TakeHeld("write")->Error("storage_access_denied", "Refused.", std::nullopt);
    } else {
      rig_->store.TakeHeld("write")->Success(std::nullopt);
    }
    ASSERT_TRUE(expiry.Finish());
    EXPECT_EQ(save.Finish(), !save_fails);
    const std::vector<std::string> calls = StoreCalls(rig_->store);
    // The search wants the two calls next to each other, so the erase comes straight after the
    // write. It is expected after a failed save too.
    const std::vector<std::string> expected = {"write access_token", "delete access_token"};
    EXPECT_TRUE(std::search(calls.begin(), calls.end(), expected.begin(), expected.end()) !=
                calls.end())
        << ::testing::PrintToString(calls);
    // The device binding is only forgotten: a later sign-in takes it back from the account's list.
    EXPECT_THAT(calls, Not(Contains("delete current_device_id")));
    EXPECT_EQ(store_.entries[kDeviceKey], "device-1");
    EXPECT_FALSE(controller().local_session_clearing());
    // The session is gone either way; a token left behind is said.
    EXPECT_EQ(controller().message(),
              c.erase_fails ? std::optional<std::string>(kNotErased) : std::nullopt);

    // The command ends later: the tunnel's state is read again, only observed.
    const size_t reads = rig_->wireguard.ArgumentsOf("isConnected").size();
    gate.Complete();
    RunTask(command.Wait());
    ASSERT_TRUE(
        TurnLoopUntil([&] { return rig_->wireguard.ArgumentsOf("isConnected").size() > reads; }));
    // The reading has been asked for, but its answer may still be on its way; the loop settles so
    // that the status can follow it.
    SettleLoop();
    // No tunnel was found: the state is confirmed again.
    EXPECT_EQ(controller().vpn_status(), VpnStatus::kDisconnected);
    EXPECT_FALSE(controller().tunnel_state_unconfirmed());
  }
}

TEST_F(SavedSessionTest, ARecoveryRunsOnlyWhenNothingElseHoldsTheAccount) {
  struct Case {
    std::string name;
    std::function<void(AppControllerPeer&)> arrange;
  };
  // Each row spoils one condition of an otherwise ready recovery, so a row that fails names the
  // check that is missing.
  const Case cases[] = {
      {"not initialized", [](AppControllerPeer& p) { p.SetInitialized(false); }},
      {"nothing to verify", [](AppControllerPeer& p) { p.SetSavedSessionPending(false); }},
      {"signing out", [](AppControllerPeer& p) { p.SetSigningOut(true); }},
      {"a runtime verification pending",
       [](AppControllerPeer& p) { p.SetVerificationPending(true); }},
      {"a command running", [](AppControllerPeer& p) { p.SetCommandRunning(true); }},
      {"a tunnel left blocking", [](AppControllerPeer& p) { p.SetStatus(VpnStatus::kBlocked); }},
      {"the runtime held by another user",
       [](AppControllerPeer& p) {
         p.SetLastProtectionStatus(VpnProtocol::kWireGuard,
                                   {.active = true, .owned_by_another_user = true});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRig(local_.ByName());
    peer().SetInitialized(true);
    peer().SetSavedSessionPending(true);
    c.arrange(peer());
    // The guard has to act before the token is read, so the store's calls are compared as well as
    // the service's requests.
    const size_t store_calls = rig_->store.calls().size();

    RunTask(peer().RecoverSavedSession());

    EXPECT_EQ(rig_->store.calls().size(), store_calls);
    EXPECT_EQ(MeRequests(), 0u);
    EXPECT_FALSE(controller().profile().has_value());
    EXPECT_FALSE(controller().isRecoveringSavedSession());
    // Takes back what the "a command running" row set, before the next MakeRig() replaces this
    // controller.
    peer().SetCommandRunning(false);
  }
}

TEST_F(SavedSessionTest, TheRetryButtonRecoversTheAccountWithoutConnecting) {
  MakeRig(local_.ByName());
  // A chosen location and automatic connection at launch are both in place, so the disconnected
  // status at the end is due to the button's way of recovering and not to something lacking for a
  // connection.
  store_.entries["selected_location"] = "fra-1";
  peer().SetInitialized(true);
  peer().SetAutoConnectOnLaunch(true);
  peer().SetSavedSessionPending(true, /*unreadable=*/true);

  RunTask(controller().RetrySavedSessionVerification());

  ASSERT_TRUE(controller().profile().has_value());
  EXPECT_EQ(controller().profile()->email, kEmail);
  EXPECT_FALSE(controller().saved_session_verification_pending());
  EXPECT_FALSE(controller().token_store_unreadable());
  // One request each for locations and devices shows that the recovery loads the rest of the
  // account once, and not just the profile.
  EXPECT_EQ(Requests("GET", "/v1/locations"), 1u);
  EXPECT_EQ(Requests("GET", "/v1/devices"), 1u);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kDisconnected);
  EXPECT_FALSE(peer().command_running());
  EXPECT_THAT(AccountEvents(), Contains("account finished settled"));
}

}  // namespace
}  // namespace kivovpn::app::testing
