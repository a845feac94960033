// The account service's operations end to end: each through the request core and real TLS on
// 127.0.0.1 to the local account service (in-process, its authority the only root), which keeps
// real state and plays the faults a refusal needs. Time is virtual.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/api_client.h"
#include "app/account/api_exception.h"
#include "app/account/testing/local_service_client.h"
#include "app/bridges/wireguard_bridge.h"
#include "app/model/report/diagnostics_failure.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "tools/account-service/account_service.h"
#include "tools/account-service/tests/https_exchange.h"
#include "windows/runner/common/openvpn_identity/identity_key.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app {
namespace {

using account_service::AccountService;
using account_service::AccountServiceOptions;
using account_service::LocationSeed;
using account_service::LoggedRequest;
using account_service::RouteFault;
using testing::RunTask;
using namespace std::chrono;

constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";
// Two different public keys, so that one test can register two devices.
constexpr char kKeyA[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr char kKeyB[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
constexpr char kReportId[] = "0b5a2f7e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
// The order counts: the round trip compares the request's and the replies' families with IPv4
// first.
const std::vector<IpFamily> kDualStack = {IpFamily::kIpv4, IpFamily::kIpv6};

// Each call makes a new key and request. The private key is dropped on return, as these tests send
// the request and read the certificate but open no tunnel with it.
std::string Csr() {
  platform::SecretBytes key;
  platform::SecretBytes csr;
  if (!openvpn::MakeIdentityKeyAndRequest(key, csr)) throw std::runtime_error("no CSR");
  return std::string(csr.begin(), csr.end());
}

// A valid simple report in its one encoding: the bytes the service must keep as they are.
std::string ReportBody(std::string_view report_id = kReportId) {
  // The adjacent literals join without a space or line break, so the body is one line in which
  // only the report id varies.
  return R"({"schema_version":1,"report_id":")" + std::string(report_id) +
         R"(","report_type":"simple","platform":"windows","app_version":"1.0.17",)"
         R"("created_at":"2026-12-16T09:30:05.000Z",)"
         R"("consent":{"mode":"manual","notice_version":1},"protocol":"unknown","state":"error",)"
         R"("occurrences":1,"error":{"domain":"api","code":"network_error","operation":"connect",)"
         R"("stage":"enrollment"},"truncated":false,"dropped_events":0})";
}

// Built from the text ReportBody gives for the same id, so a test can compare what the service
// stored with that text byte for byte.
FrozenDiagnosticReport Report(std::string_view report_id = kReportId) {
  const std::string body = ReportBody(report_id);
  return FrozenDiagnosticReport::FromBytes(
      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// "ok", "<status> <code>" of an ApiException, the code of a DiagnosticsFailure, or the kind of
// another failure: what a table compares.
std::string OutcomeOf(const std::function<void()>& run) {
  // A refusal with status 404 and code "not_found" becomes "404 not_found". An exception of a type
  // not listed here goes through and fails the test that called.
  try {
    run();
    return "ok";
  } catch (const ApiException& error) {
    return std::to_string(error.status_code()) + " " + error.error_code();
  } catch (const DiagnosticsFailure& error) {
    return error.code();
  } catch (const FormatError&) {
    return "FormatError";
  } catch (const TypeError&) {
    return "TypeError";
  }
}

// Holds a running service with one account and two locations, and a client that reaches it. Tests
// call the client through RunTask, then look at the result and at the service's log or state.
// SetUp connects by name; a test that wants the built-in origin calls UseBuiltInOrigin before its
// first request.
class ApiClientEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireCoreApplication();
    // The state is filled before the service starts, so the first request already finds the
    // account and the locations.
    account_service::AccountState& state = service_.State();
    state.AddAccount({kEmail, kPassword, "Ada"});
    state.AddLocation({"fr-par", "Paris", "FR", "France - Paris"});
    // The last value, false, gives this location no IPv6. The round trip checks that, and the
    // refusal table needs it for its activation that asks for IPv6 in Frankfurt.
    state.AddLocation(
        {"de-fra", "Frankfurt", "DE", "Germany - Frankfurt", {"wireguard", "openvpn"}, false});
    local_.Start();
    client_ = std::make_unique<ApiClient>(local_.ByName(), channels_, timers_, clock_);
  }
  void TearDown() override {
    // The client goes before the scripted resolver that answers its lookups.
    client_.reset();
    resolver_.reset();
  }

  // The product's own origin with the service's name: reached at the addresses the desktop
  // client's resolver answers, its certificate checked for api.kivo.test.
  void UseBuiltInOrigin() {
    resolver_ = std::make_unique<testing::ScriptedChannelEnd>(pair_, kWireGuardChannel);
    resolver_->Script("resolveApiAddresses",
                      testing::ScriptedAnswer::Value(codec::TypedValueList{"127.0.0.1"}));
    client_ = std::make_unique<ApiClient>(local_.AsBuiltIn(), channels_, timers_, clock_);
  }

  // Every operation once, each checked by its result and by what reached the service.
  void RoundTripEveryOperation();

  static platform::SecretBytes Password(std::string_view text) {
    return {text.begin(), text.end()};
  }
  // Each call sends a login of its own and so adds an entry to the service's log. Tests that read
  // the log by position count it: after one sign-in, the request under test is at index 1.
  platform::SecretBytes SignIn() {
    return RunTask(client_->Login(kEmail, Password(kPassword))).access_token;
  }
  // Names no IP families, unlike the registration in the round trip. Each device counts towards
  // the account's limit of two, so a test that needs a third has to expect a refusal.
  std::string Register(const platform::SecretBytes& token, const char* key = kKeyA,
                       std::string location = "fr-par") {
    return RunTask(client_->RegisterDevice(std::move(location), "Laptop", key, token)).device_id;
  }

  // The requests the service received, latest last.
  std::vector<LoggedRequest> Logged() { return service_.Log().Entries(); }

  // The order of these members matters. The service reference points into local_, the channel
  // client is made from the pair and the timers from the clock, so each comes after what it uses.
  // The client is last and is therefore destroyed first.
  testing::LocalServiceForClient local_;
  AccountService& service_ = local_.service();
  engine::MessengerPair pair_;
  ChannelClient channels_{pair_.app()};
  testing::VirtualClock clock_;
  testing::VirtualTimerService timers_{clock_};
  std::unique_ptr<testing::ScriptedChannelEnd> resolver_;
  std::unique_ptr<ApiClient> client_;
};

TEST_F(ApiClientEndpointsTest, EveryOperationRoundTripsByName) { RoundTripEveryOperation(); }

TEST_F(ApiClientEndpointsTest, EveryOperationRoundTripsThroughTheResolversAnswer) {
  UseBuiltInOrigin();
  RoundTripEveryOperation();
  // One resolution served every request (kept 30 s); each asked for the service by its name.
  EXPECT_EQ(resolver_->ArgumentsOf("resolveApiAddresses").size(), 1u);
  for (const LoggedRequest& request : Logged()) {
    EXPECT_EQ(request.Header("Host"), "api.kivo.test:" + std::to_string(service_.Port()));
  }
}

// The calls run in the order of the kExpected table, and the log is compared with it by position:
// a call added, removed or moved here needs the same change there. Positions 5 and 6, the
// profile's creation and renewal, are also read directly at the end. Steps feed later ones with
// the token, the device id and the migration id. A failed ASSERT leaves this function only, and
// the calling test goes on.
void ApiClientEndpointsTest::RoundTripEveryOperation() {
  const platform::SecretBytes token = SignIn();
  const std::string bearer = "Bearer " + std::string(token.begin(), token.end());

  EXPECT_EQ(RunTask(client_->Me(token)).email, kEmail);
  // Needs no token. The list comes in the order SetUp added the locations, so index 0 is Paris and
  // index 1 Frankfurt.
  const std::vector<Location> locations = RunTask(client_->Locations());
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0].id, "fr-par");
  EXPECT_TRUE(locations[0].SupportsIpv6());
  EXPECT_FALSE(locations[1].SupportsIpv6());

  const DeviceConfiguration configuration =
      RunTask(client_->RegisterDevice("fr-par", "Laptop", kKeyA, token, kDualStack));
  EXPECT_EQ(configuration.ip_families, kDualStack);
  const std::string device = configuration.device_id;
  const DeviceList devices = RunTask(client_->Devices(token));
  ASSERT_EQ(devices.devices.size(), 1u);
  EXPECT_EQ(devices.devices[0].device_id, device);
  EXPECT_EQ(devices.limit, 2);

  const OpenVpnActivation created =
      RunTask(client_->CreateOpenVpnProfile(Csr(), device, kDualStack, token));
  EXPECT_EQ(created.device_id, device);
  EXPECT_EQ(created.ip_families, kDualStack);
  EXPECT_FALSE(created.certificate_pem.empty());
  // Sends a newly made request for the same device. The certificate has to differ, which shows
  // that the reply is not the first profile given again.
  const OpenVpnActivation renewed = RunTask(client_->RenewOpenVpnProfile(Csr(), device, token));
  EXPECT_EQ(renewed.device_id, device);
  EXPECT_NE(renewed.certificate_pem, created.certificate_pem);

  // The start's 202 is read; each poll moves the migration one step.
  const LocationMigration started =
      RunTask(client_->StartLocationMigration(device, "de-fra", token));
  EXPECT_EQ(started.status, LocationMigrationStatus::kDraining);
  EXPECT_EQ(started.target_location_id, "de-fra");
  EXPECT_EQ(started.retry_after_seconds, 2);
  // The two polls are the same call and differ only in the state the service has reached:
  // activating, then ready. Another poll placed before them would shift both results.
  EXPECT_EQ(RunTask(client_->GetLocationMigration(device, started.migration_id, token)).status,
            LocationMigrationStatus::kActivating);
  EXPECT_EQ(RunTask(client_->GetLocationMigration(device, started.migration_id, token)).status,
            LocationMigrationStatus::kReady);

  const Subscription subscription = RunTask(client_->Subscription(token));
  EXPECT_EQ(subscription.status, SubscriptionStatus::kActive);
  EXPECT_TRUE(subscription.has_access);

  // The same report goes up twice. The first upload is stored and the second is answered as a
  // duplicate, so one receipt remains, and its bytes must equal ReportBody: nothing on the way may
  // parse the report and write it out again.
  const DiagnosticReceipt receipt =
      RunTask(client_->SubmitDiagnostic(DiagnosticRequestCancellation(), Report(), token));
  EXPECT_EQ(receipt.client_report_id, kReportId);
  EXPECT_FALSE(receipt.duplicate);
  EXPECT_TRUE(RunTask(client_->SubmitDiagnostic(DiagnosticRequestCancellation(), Report(), token))
                  .duplicate);
  ASSERT_EQ(service_.State().Receipts().size(), 1u);
  EXPECT_EQ(service_.State().Receipts()[0].body, ReportBody());

  // Comes last, since the steps above need the device. The empty list afterwards shows that the
  // service really dropped it and did not just answer well.
  RunTask(client_->RevokeOpenVpnProfile(device, token));
  RunTask(client_->RevokeDevice(device, token));
  EXPECT_TRUE(RunTask(client_->Devices(token)).devices.empty());

  // What went over the wire: the method and path of each row, its bearer only where the
  // operation has one, "no-store" always, and IP families only where asked for.
  const struct {
    std::string method;
    std::string target;
    bool bearer;
    std::string body;  // the JSON body sent, when the row checks it
  } kExpected[] = {
      {"POST", "/v1/auth/login", false, R"({"email":"ada@kivo.test","password":"correct horse"})"},
      {"GET", "/v1/me", true, ""},
      {"GET", "/v1/locations", false, ""},
      {"POST", "/v1/devices", true,
       R"({"name":"Laptop","public_key":")" + std::string(kKeyA) +
           R"(","location_id":"fr-par","ip_families":["ipv4","ipv6"]})"},
      {"GET", "/v1/devices", true, ""},
      {"POST", "/v1/devices/" + device + "/profiles/openvpn", true, ""},
      {"POST", "/v1/devices/" + device + "/profiles/openvpn/renew", true, ""},
      {"POST", "/v1/devices/" + device + "/location-migrations", true,
       R"({"location_id":"de-fra"})"},
      {"GET", "/v1/devices/" + device + "/location-migrations/" + started.migration_id, true, ""},
      {"GET", "/v1/devices/" + device + "/location-migrations/" + started.migration_id, true, ""},
      {"GET", "/v1/billing/subscription", true, ""},
      {"POST", "/v1/diagnostics", true, ""},
      {"POST", "/v1/diagnostics", true, ""},
      {"DELETE", "/v1/devices/" + device + "/profiles/openvpn", true, ""},
      {"DELETE", "/v1/devices/" + device, true, ""},
      {"GET", "/v1/devices", true, ""},
  };
  const std::vector<LoggedRequest> logged = Logged();
  // Stops here on a different count, as the loop uses the log's positions to index the table and a
  // longer log would run past its end.
  ASSERT_EQ(logged.size(), std::size(kExpected));
  for (size_t i = 0; i < logged.size(); ++i) {
    const LoggedRequest& request = logged[i];
    EXPECT_EQ(request.method + " " + request.target,
              kExpected[i].method + " " + kExpected[i].target);
    // Rows without a bearer expect an empty value, so a token sent along with the login or the
    // locations request would fail here.
    EXPECT_EQ(request.Header("Authorization"), kExpected[i].bearer ? bearer : "") << request.target;
    EXPECT_EQ(request.Header("Cache-Control"), "no-store") << request.target;
    // An empty body in the table means "not compared". The profile requests carry a new CSR on
    // each run, and the report's bytes were compared above through the stored receipt.
    if (!kExpected[i].body.empty()) {
      EXPECT_EQ(request.body, kExpected[i].body) << request.target;
    }
  }
  // The creation asked for both families, the renewal never sends them.
  EXPECT_EQ(Json::parse(logged[5].body).at("ip_families"), Json({"ipv4", "ipv6"}));
  EXPECT_FALSE(Json::parse(logged[6].body).contains("ip_families"));
  EXPECT_TRUE(Json::parse(logged[6].body).contains("csr_pem"));
}

// The login body is written by hand in the wiping buffer: every character a password may hold
// reaches the service as it was typed.
TEST_F(ApiClientEndpointsTest, APasswordWithJsonsSpecialCharactersSignsIn) {
  // The quote, the backslash, the tab and the control character must be escaped inside a JSON
  // string; the accented letter and the slash may stand as they are. A missing or doubled escape
  // would change the password and turn the login into a refusal.
  const std::string password = "q\"uo\\te\t\x01é/";
  local_.service().State().AddAccount({"eve@kivo.test", password, "Eve"});
  const AuthSession session = RunTask(client_->Login("eve@kivo.test", Password(password)));
  EXPECT_EQ(RunTask(client_->Me(session.access_token)).email, "eve@kivo.test");
  // This is the same password cut off before the tab. Its refusal shows that the service compares
  // the whole text, so the login above proves that the rest arrived as well.
  EXPECT_THROW(RunTask(client_->Login("eve@kivo.test", Password("q\"uo\\te"))), ApiException);
}

TEST_F(ApiClientEndpointsTest, AnIdentifierStaysOneComponentOfThePath) {
  const platform::SecretBytes token = SignIn();
  // No device has that id: the service looks it up as one segment and finds none.
  EXPECT_EQ(OutcomeOf([&] { RunTask(client_->RevokeDevice("../me?x=1#y z", token)); }),
            "404 not_found");
  EXPECT_EQ(OutcomeOf([&] { RunTask(client_->GetLocationMigration("dev-1", "a/b%2F..", token)); }),
            "404 not_found");
  const std::vector<LoggedRequest> logged = Logged();
  // The sign-in is entry 0, so the two calls under test are entries 1 and 2.
  ASSERT_EQ(logged.size(), 3u);
  // The dots are encoded as well, since a plain ".." segment would be taken as a step up the path.
  // In the second target the "%2F" of the input becomes "%252F": the percent sign itself is
  // encoded, so decoding once gives back the id's own text and not a slash.
  EXPECT_EQ(logged[1].target, "/v1/devices/%2E%2E%2Fme%3Fx%3D1%23y%20z");
  EXPECT_EQ(logged[2].target, "/v1/devices/dev-1/location-migrations/a%2Fb%252F%2E%2E");
}

// Each operation's own refusals of a reply the service could send, and the service's refusals
// passed on as they are.
TEST_F(ApiClientEndpointsTest, RepliesEachOperationRefuses) {
  const platform::SecretBytes token = SignIn();
  // The two devices differ in location: Paris has IPv6 and Frankfurt has not. Together they fill
  // the account's limit of two, which the row for a registration past the limit needs.
  const std::string paris = Register(token, kKeyA, "fr-par");
  const std::string frankfurt = Register(token, kKeyB, "de-fra");
  const std::string profile = "/v1/devices/" + paris + "/profiles/openvpn";
  const std::string migrations = "/v1/devices/" + paris + "/location-migrations";
  struct Case {
    std::string name;
    std::string method;  // the faulted route, when there is a fault
    std::string path;
    RouteFault fault;
    std::function<std::string()> run;  // "ok"-like result text
    std::string outcome;
  };
  // Makes the function a profile row runs. The device and the families are captured by value,
  // because these parameters are gone by the time the row is run.
  const auto activation = [&](const std::string& device,
                              std::optional<std::vector<IpFamily>> families) {
    return [&, device, families] {
      std::string result;
      std::exception_ptr failure;
      // A failure is held back until the revoke below has run, then thrown again for OutcomeOf to
      // name. Without this, a refused reply would leave its profile on the service and disturb the
      // next row.
      try {
        result = "activation for " +
                 RunTask(client_->CreateOpenVpnProfile(Csr(), device, families, token)).device_id;
      } catch (...) {
        failure = std::current_exception();
      }
      // The service made the profile whatever the client thought of the reply: drop it so the
      // next row can create one.
      RunTask(client_->RevokeOpenVpnProfile(device, token));
      if (failure) std::rethrow_exception(failure);
      return result;
    };
  };
  // Set by a start that succeeds and read by the polls, so a start row has to come before the poll
  // rows. A start that throws leaves the earlier id in place.
  std::string migration_id;
  // Success gives the wait in the result text: a migration to be asked about again after 2 seconds
  // becomes "migration 2".
  const auto start = [&] {
    const LocationMigration migration =
        RunTask(client_->StartLocationMigration(paris, "de-fra", token));
    migration_id = migration.migration_id;
    return "migration " + std::to_string(migration.retry_after_seconds);
  };
  const auto poll = [&] {
    return "migration " +
           std::to_string(RunTask(client_->GetLocationMigration(paris, migration_id, token))
                              .retry_after_seconds);
  };
  const std::string for_paris = "activation for " + paris;
  // The rows share one service and run in table order. The first start creates the migration the
  // polls ask for, and the last start is refused because of the state that earlier rows left. A
  // fault changes just the parts it names: the row that replaces only Cache-Control still gets the
  // service's own profile back.
  const std::vector<Case> cases = {
      // OpenVPN profile: 201 with no-store only.
      {"a profile as 200",
       "POST",
       profile,
       {.status = 200},
       activation(paris, {}),
       "502 invalid_activation_response"},
      {"a profile as 202",
       "POST",
       profile,
       {.status = 202},
       activation(paris, {}),
       "502 invalid_activation_response"},
      {"no-store among other directives",
       "POST",
       profile,
       {.headers = {{"Cache-Control", "private, No-Store"}}},
       activation(paris, {}),
       for_paris},
      {"no-store-ish",
       "POST",
       profile,
       {.headers = {{"Cache-Control", "no-store-ish"}}},
       activation(paris, {}),
       "502 invalid_activation_response"},
      {"no Cache-Control",
       "POST",
       profile,
       {.removed_headers = {"Cache-Control"}},
       activation(paris, {}),
       "502 invalid_activation_response"},
      {"a profile that is not JSON",
       "POST",
       profile,
       {.body = "certificate"},
       activation(paris, {}),
       "FormatError"},
      {"a profile for another device",
       "POST",
       profile,
       {.body = R"({"device_id":"dev-0","protocol":"openvpn"})"},
       activation(paris, {}),
       "502 invalid_activation_response"},
      {"IPv6 asked where there is none",
       "",
       "",
       {},
       activation(frankfurt, kDualStack),
       "502 invalid_activation_response"},
      {"IPv6 asked and given", "", "", {}, activation(paris, kDualStack), for_paris},
      // Location migrations: the start reads 200 and 202, the poll 200 only; always no-store.
      {"a start as 202", "", "", {}, start, "migration 2"},
      {"a poll as 202",
       "GET",
       migrations + "/*",
       {.status = 202},
       poll,
       "502 invalid_migration_response"},
      {"a poll as 200", "", "", {}, poll, "migration 2"},
      {"a poll with Retry-After",
       "GET",
       migrations + "/*",
       {.headers = {{"Retry-After", "7"}}},
       poll,
       "migration 7"},
      {"a poll without no-store",
       "GET",
       migrations + "/*",
       {.removed_headers = {"Cache-Control"}},
       poll,
       "502 invalid_migration_response"},
      {"a poll that is not JSON",
       "GET",
       migrations + "/*",
       {.body = "{\"migration_id\""},
       poll,
       "502 invalid_migration_response"},
      {"a poll that is not UTF-8",
       "GET",
       migrations + "/*",
       {.body = "{\"a\":\"\xff\"}"},
       poll,
       "502 invalid_migration_response"},
      {"a start as 201",
       "POST",
       migrations,
       {.status = 201},
       start,
       "502 invalid_migration_response"},
      {"a start the service refuses", "", "", {}, start, "409 location_migration_conflict"},
      // Device registration: IPv6 asked needs IPv4 then IPv6.
      // (The account is at its limit: the fault's status stands for the service's.)
      {"IPv4 only to an IPv6 registration",
       "POST",
       "/v1/devices",
       {.status = 201,
        .body = R"({"device_id":"dev-9","address":"10.64.0.9/32","dns":["10.64.0.1"],)"
                R"("allowed_ips":["0.0.0.0/0"],"server_public_key":")" +
                std::string(kKeyA) +
                R"(","endpoint":"198.51.100.7:51820","addresses":["10.64.0.9/32"],)"
                R"("ip_families":["ipv4"]})"},
       [&] {
         // Asks for both families, while the fault's reply lists IPv4 alone.
         return RunTask(client_->RegisterDevice("fr-par", "Phone", kKeyB, token, kDualStack))
             .device_id;
       },
       "502 invalid_device_configuration"},
      {"a registration that is no object",
       "POST",
       "/v1/devices",
       {.status = 201, .body = "[]"},
       [&] { return RunTask(client_->RegisterDevice("fr-par", "Phone", kKeyB, token)).device_id; },
       "TypeError"},
      {"a registration past the limit",
       "",
       "",
       {},
       [&] {
         // No fault is set for this row. The service counts the two devices registered at the top
         // and refuses a third, which has a key that neither of them uses.
         return RunTask(
                    client_->RegisterDevice("fr-par", "Phone",
                                            "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=", token))
             .device_id;
       },
       "409 device_limit"},
      // The service's own refusals pass as they are.
      {"a wrong password",
       "",
       "",
       {},
       [&] {
         RunTask(client_->Login(kEmail, Password("wrong")));
         // Reached only when the wrong password is accepted. The text equals no expected outcome,
         // so the row would fail.
         return std::string("signed in");
       },
       "401 invalid_credentials"},
      {"locations without their list",
       "GET",
       "/v1/locations",
       {.body = R"({"items":[]})"},
       [&] { return std::to_string(RunTask(client_->Locations()).size()); },
       "TypeError"},
  };
  for (const Case& c : cases) {
    // A row without a path sets no fault and shows the service's own behaviour.
    if (!c.path.empty()) {
      // A poll's path ends with the migration id, known only once the start ran.
      std::string path = c.path;
      if (path.ends_with("/*")) path.replace(path.size() - 1, 1, migration_id);
      service_.Faults().Add(c.method, path, c.fault);
    }
    std::string result;
    const std::string outcome = OutcomeOf([&] { result = c.run(); });
    // A run that returned is judged by its own text, such as "migration 2", and one that threw by
    // its failure, such as "502 invalid_migration_response".
    EXPECT_EQ(outcome == "ok" ? result : outcome, c.outcome) << c.name;
    // Cleared after each row, so that a fault no request used up cannot reach the next one.
    service_.Faults().Clear();
  }
}

TEST_F(ApiClientEndpointsTest, SubscriptionReplies) {
  const platform::SecretBytes token = SignIn();
  // Lacks its closing brace on purpose: a row adds one more key and closes the object itself, so
  // the added key is the only thing that can be refused.
  const std::string base = R"({"status":"active","has_access":true,"renews_automatically":true,)"
                           R"("cancel_at_period_end":false)";
  const struct {
    std::string name;
    std::string reply;  // the body the service sends
    // The unlisted status ends with access off although the reply says true. In the offset row
    // 23:59:59.123456789+01:00 becomes 22:59:59.123456 UTC: the hour is taken off, and the digits
    // past the microsecond are cut, where rounding would give 123457.
    std::string outcome;
  } kCases[] = {
      {"a status this client does not list",
       R"({"status":"trialing","has_access":true,)"
       R"("renews_automatically":false,)"
       R"("cancel_at_period_end":false})",
       "unknown access=0"},
      {"an empty offer", base + R"(,"offer_id":""})", "502 subscription_response_invalid"},
      {"an offer of 257 characters", base + R"(,"offer_id":")" + std::string(257, 'o') + "\"}",
       "502 subscription_response_invalid"},
      {"an offer of 256 characters", base + R"(,"offer_id":")" + std::string(256, 'o') + "\"}",
       "active access=1"},
      {"30 February", base + R"(,"expires_at":"2026-02-30T00:00:00Z"})",
       "502 subscription_response_invalid"},
      {"nine fraction digits and an offset",
       base + R"(,"expires_at":"2026-02-28T23:59:59.123456789+01:00"})",
       "active access=1 expires=" +
           std::to_string((sys_days(year(2026) / 2 / 28) + 22h + 59min + 59s + 123456us)
                              .time_since_epoch()
                              .count())},
      {"a flag that is text", R"({"status":"active","has_access":"true"})",
       "502 subscription_response_invalid"},
      {"not JSON", "{", "502 subscription_response_invalid"},
      {"not an object", "[]", "502 subscription_response_invalid"},
      {"not UTF-8", "{\"status\":\"\xff\"}", "502 subscription_response_invalid"},
  };
  for (const auto& c : kCases) {
    service_.Faults().Add("GET", "/v1/billing/subscription", {.body = c.reply});
    std::string result;
    const std::string outcome = OutcomeOf([&] {
      const Subscription s = RunTask(client_->Subscription(token));
      // Prints "active" for each status other than kUnknown, which is enough for these rows. A row
      // that expects another known status needs its own text here.
      result = std::string(s.status == SubscriptionStatus::kUnknown ? "unknown" : "active") +
               " access=" + (s.has_access ? "1" : "0");
      // The expiry is added only when there is one, so rows without it expect a result that ends
      // after the access flag.
      if (s.expires_at) {
        result += " expires=" + std::to_string(s.expires_at->time_since_epoch().count());
      }
    });
    EXPECT_EQ(outcome == "ok" ? result : outcome, c.outcome) << c.name;
  }
}

TEST_F(ApiClientEndpointsTest, ADiagnosticUploadNeedsASessionAndAnUncancelledToken) {
  const platform::SecretBytes token = SignIn();
  // Taken after the sign-in, so equality at the end of the table means that no upload was sent.
  const size_t before = Logged().size();
  // Cancelled before it is copied into the rows, so their copies are cancelled from the start.
  DiagnosticRequestCancellation cancelled;
  cancelled.Cancel();
  const struct {
    std::string name;
    DiagnosticRequestCancellation cancellation;
    platform::SecretBytes token;
    // The last row breaks both rules and expects the cancelled code, which fixes the order of the
    // checks: the cancellation comes before the session.
    std::string outcome;
  } kCases[] = {
      {"no session", DiagnosticRequestCancellation(), platform::SecretBytes(),
       kDiagnosticSessionRequired},
      {"cancelled before", cancelled, token, kDiagnosticCancelled},
      {"cancelled and no session", cancelled, platform::SecretBytes(), kDiagnosticCancelled},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(
        OutcomeOf([&] { RunTask(client_->SubmitDiagnostic(c.cancellation, Report(), c.token)); }),
        c.outcome)
        << c.name;
  }
  // None of them reached the service.
  EXPECT_EQ(Logged().size(), before);

  // The service's refusal passes as it is, and the token's abort action is cleared after it.
  DiagnosticRequestCancellation refused;
  service_.Faults().Add(
      "POST", "/v1/diagnostics",
      {.status = 429, .headers = {{"Retry-After", "30"}}, .body = R"({"error":"rate_limited"})"});
  const std::string outcome =
      OutcomeOf([&] { RunTask(client_->SubmitDiagnostic(refused, Report(), token)); });
  EXPECT_EQ(outcome, "429 rate_limited");
  // The exchange is gone; a cancel now must not reach for it (the sanitizer build would see it).
  refused.Cancel();
  EXPECT_TRUE(refused.IsCancelled());
}

TEST_F(ApiClientEndpointsTest, ACancelDuringTheUploadEndsItAsCancelled) {
  const platform::SecretBytes token = SignIn();
  const struct {
    std::string name;
    // Neither fault lets the reply finish while the test waits: one holds the headers for an hour,
    // the other stops the body after ten bytes. The upload can therefore end only through the
    // cancel.
    RouteFault fault;
  } kCases[] = {
      {"while the service holds its headers", {.delay_before_headers = hours(1)}},
      {"while the receipt stalls mid-body", {.stall_after_bytes = 10}},
  };
  for (const auto& c : kCases) {
    service_.Faults().Add("POST", "/v1/diagnostics", c.fault);
    // Measured again for each row, as the log keeps growing from row to row.
    const size_t before = Logged().size();
    DiagnosticRequestCancellation cancellation;
    // Kept as a running task: QCoro starts it at the call, and the request goes out while the loop
    // turns below. Waiting for it here with RunTask would block on the reply that is held back,
    // and the cancel would not be reached.
    QCoro::Task<DiagnosticReceipt> upload =
        client_->SubmitDiagnostic(cancellation, Report(), token);
    // The report reached the service, which holds the reply back.
    ASSERT_TRUE(testing::TurnLoopUntil([&] { return Logged().size() > before; })) << c.name;
    // Comes only after the service has logged the report. An earlier cancel could be caught by the
    // check before sending, which the test above covers.
    cancellation.Cancel();
    EXPECT_EQ(OutcomeOf([&] { RunTask(std::move(upload)); }), kDiagnosticCancelled) << c.name;
  }
}

// The migration reader decodes its body itself; the other operations read JSON through the
// request core's reader, which traces it.
TEST_F(ApiClientEndpointsTest, OnlyTheMigrationReaderLeavesNoJsonTrace) {
  // The sign-in, the registration and the start all run before a trace exists, so their JSON
  // events are not in the counts below.
  const platform::SecretBytes token = SignIn();
  const std::string device = Register(token);
  const std::string migration =
      RunTask(client_->StartLocationMigration(device, "de-fra", token)).migration_id;
  // Counts the start and the completion separately, so one body read through the request core's
  // reader gives 2.
  const auto json_events = [](const testing::RecordedTrace& trace) {
    size_t count = 0;
    for (const std::string& event : trace.events()) {
      if (event.find("json_started") != std::string::npos ||
          event.find("json_completed") != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  {
    testing::RecordedTrace trace;
    RunTask(client_->GetLocationMigration(device, migration, token));
    // Shows that the request was traced at all; without this, the zero below would also hold for a
    // trace that recorded nothing.
    EXPECT_FALSE(trace.events().empty());
    EXPECT_EQ(json_events(trace), 0u);
  }
  {
    testing::RecordedTrace trace;
    RunTask(client_->Me(token));
    EXPECT_EQ(json_events(trace), 2u);
  }
}

// ---- The browser sign-in's code exchange ----

constexpr std::string_view kState = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// The verifier and challenge of the PKCE standard's example.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// The tests do not open this address. It goes to the portal and to the token request as text, and
// the two have to agree for the code to be accepted.
constexpr std::string_view kRedirect = "http://127.0.0.1:50000/auth/callback";
constexpr char kTokenPath[] = "/v1/auth/desktop/token";

platform::SecretBytes Secret(std::string_view text) {
  return platform::SecretBytes(text.begin(), text.end());
}

// Adds a portal that allows the account without asking, and helpers that fetch a code and redeem
// it. A redemption spends its code, so a test takes a new one from PortalCode for each exchange
// that has to reach a fresh grant.
class BrowserCodeExchangeTest : public ApiClientEndpointsTest {
 protected:
  void SetUp() override {
    // Runs first, because the portal is set for an account that the base fixture adds.
    ApiClientEndpointsTest::SetUp();
    service_.State().SetPortal(kEmail, account_service::PortalDecision::kAllow);
  }

  // A code the portal issued for kChallenge and kRedirect, read from its 302.
  std::string PortalCode() {
    // The redirect address is percent-encoded so that it stays one parameter. It repeats kRedirect
    // by hand: when one changes, the other has to change too, or the exchange no longer matches
    // the code.
    const std::string query =
        "client_id=kivovpn-windows&redirect_uri=http%3A%2F%2F127.0.0.1%3A50000%2Fauth%2Fcallback"
        "&state=" +
        std::string(kState) + "&code_challenge=" + std::string(kChallenge) +
        "&code_challenge_method=S256";
    // Goes to the service directly and not through the client under test, as a browser would ask
    // the portal. The redirect is read and not followed.
    const account_service::testing::HttpsReply reply = account_service::testing::Exchange(
        service_.Port(), service_.AuthorityPem(), {"GET", "/desktop/connect?" + query});
    const std::string location = reply.Header("Location");
    // The code is taken as everything after these six characters, so it has to be the last
    // parameter of the address.
    const size_t code = location.find("&code=");
    if (reply.status != 302 || code == std::string::npos) {
      // An ASSERT cannot be used in a function that returns a value, so the failure is added and
      // an empty code returned.
      ADD_FAILURE() << reply.status << " " << location;
      return {};
    }
    return location.substr(code + 6);
  }

  AuthSession Exchange(std::string_view code, std::string_view verifier = kVerifier,
                       std::string_view redirect = kRedirect) {
    return RunTask(
        client_->ExchangeWindowsBrowserCode(Secret(code), Secret(verifier), std::string(redirect)));
  }
  // "<status> <code> <diagnostic HTTP status or ->" of the exchange's ApiException.
  std::string Refusal(std::string_view code, std::string_view verifier = kVerifier,
                      std::string_view redirect = kRedirect) {
    try {
      Exchange(code, verifier, redirect);
      return "ok";
    } catch (const ApiException& error) {
      const auto http = error.diagnostic_http_status();
      // The third part tells where a refusal came from: "400 desktop_auth_invalid_grant 400" had a
      // reply from the service, while "400 desktop_auth_invalid_request -" was made by the client
      // with no reply behind it.
      return std::to_string(error.status_code()) + " " + error.error_code() + " " +
             (http ? std::to_string(*http) : "-");
    }
  }
  // Counts by target, because the portal and account requests of these tests are in the same log.
  size_t TokenRequests() {
    size_t count = 0;
    for (const LoggedRequest& entry : Logged()) count += entry.target == kTokenPath ? 1 : 0;
    return count;
  }
};

TEST_F(BrowserCodeExchangeTest, ThePortalsCodeBecomesASessionOnceOnly) {
  const std::string code = PortalCode();
  const AuthSession session = Exchange(code);
  EXPECT_EQ(RunTask(client_->Me(session.access_token)).email, kEmail);

  ASSERT_EQ(TokenRequests(), 1u);
  for (const LoggedRequest& entry : Logged()) {
    if (entry.target != kTokenPath) continue;
    EXPECT_EQ(entry.method, "POST");
    EXPECT_EQ(entry.body, R"({"client_id":"kivovpn-windows","code":")" + code +
                              R"(","redirect_uri":"http://127.0.0.1:50000/auth/callback",)"
                              R"("code_verifier":")" +
                              std::string(kVerifier) + R"("})");
    for (const auto& [name, value] : entry.headers) EXPECT_NE(name, "Authorization");
  }

  // A code is spent by its first redemption; the service's refusal comes through as it is.
  EXPECT_EQ(Refusal(code), "400 desktop_auth_invalid_grant 400");
  // So is a verifier that does not prove the challenge, which spends the code too.
  const std::string other = PortalCode();
  // Only the last of the 43 characters changes, so the verifier still has a valid length and
  // alphabet. It passes the client's own checks, and the refusal has to come from the service.
  EXPECT_EQ(Refusal(other, std::string(kVerifier.substr(0, 42)) + "A"),
            "400 desktop_auth_invalid_grant 400");
  EXPECT_EQ(Refusal(other), "400 desktop_auth_invalid_grant 400");
}

TEST_F(BrowserCodeExchangeTest, LocalChecksRefuseBeforeAnythingIsSent) {
  const std::string code = PortalCode();
  // 43 Base64url characters hold 258 bits, two more than 32 bytes need, so the last character must
  // end in two zero bits. "8" has the value 60, binary 111100, and fits; "h" has 33, binary
  // 100001, and does not.
  const std::string spare_bits = std::string(kState.substr(0, 42)) + "h";
  const struct {
    // Each row spoils one of the three values and keeps the other two valid, so the refusal
    // belongs to that value. The verifier rows stand around the PKCE rule of 43 to 128 characters:
    // one of 42, one with a forbidden plus sign and one of 129. The redirect rows differ from
    // kRedirect in scheme, host name, port, user part, query, fragment or path.
    std::string code;
    std::string verifier;
    std::string redirect;
  } kCases[] = {
      {spare_bits, std::string(kVerifier), std::string(kRedirect)},
      {code.substr(1), std::string(kVerifier), std::string(kRedirect)},
      {code + "=", std::string(kVerifier), std::string(kRedirect)},
      {code, std::string(kVerifier.substr(0, 42)), std::string(kRedirect)},
      {code, std::string(kVerifier) + "+", std::string(kRedirect)},
      {code, std::string(129, 'a'), std::string(kRedirect)},
      {code, std::string(kVerifier), "https://127.0.0.1:50000/auth/callback"},
      {code, std::string(kVerifier), "http://localhost:50000/auth/callback"},
      {code, std::string(kVerifier), "http://127.0.0.1:1023/auth/callback"},
      {code, std::string(kVerifier), "http://127.0.0.1/auth/callback"},
      {code, std::string(kVerifier), "http://u@127.0.0.1:50000/auth/callback"},
      {code, std::string(kVerifier), "http://127.0.0.1:50000/auth/callback?x=1"},
      {code, std::string(kVerifier), "http://127.0.0.1:50000/auth/callback#f"},
      {code, std::string(kVerifier), "http://127.0.0.1:50000/auth/other"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Refusal(c.code, c.verifier, c.redirect), "400 desktop_auth_invalid_request -")
        << c.code << " " << c.verifier << " " << c.redirect;
  }
  // The portal request that fetched the code is in the log, so the count is of token requests
  // alone.
  EXPECT_EQ(TokenRequests(), 0u);
  // The code was never spent.
  EXPECT_EQ(RunTask(client_->Me(Exchange(code).access_token)).email, kEmail);
}

TEST_F(BrowserCodeExchangeTest, RepliesOtherThanASessionFailAsInvalidWithTheirStatus) {
  // The date and time with their point take 20 characters, then come 44 zeros and the Z, which
  // makes 65. The assertion keeps the row true to its name if the text is edited.
  const std::string expires_65 = "2030-01-01T00:00:00." + std::string(44, '0') + "Z";
  ASSERT_EQ(expires_65.size(), 65u);
  const struct {
    const char* name;
    RouteFault fault;
    // The client's own verdict comes first and the status the service sent comes last, so a 200 in
    // place of a 201 reads "502 browser_auth_invalid_response 200". A real error reply keeps its
    // own status and code.
    std::string expected;
  } kCases[] = {
      {"200 instead of 201", {.status = 200}, "502 browser_auth_invalid_response 200"},
      {"202 without a body", {.status = 202, .body = ""}, "502 browser_auth_invalid_response 202"},
      {"expires_at of 65 characters",
       {.body = R"({"access_token":"t0k3n","expires_at":")" + expires_65 + R"("})"},
       "502 browser_auth_invalid_response 201"},
      {"expires_at not a date",
       {.body = R"({"access_token":"t0k3n","expires_at":"soon"})"},
       "502 browser_auth_invalid_response 201"},
      {"no access token",
       {.body = R"({"expires_at":"2030-01-01T00:00:00Z"})"},
       "502 browser_auth_invalid_response 201"},
      {"a list", {.body = "[]"}, "502 browser_auth_invalid_response 201"},
      {"not JSON", {.body = "{"}, "502 browser_auth_invalid_response 201"},
      {"not UTF-8", {.body = "\xff\xfe"}, "502 browser_auth_invalid_response 201"},
      {"an error reply",
       {.status = 503, .body = R"({"error":"maintenance"})"},
       "503 maintenance 503"},
  };
  for (const auto& c : kCases) {
    service_.Faults().Add("POST", kTokenPath, c.fault);
    // Each row fetches a new code, so that no row depends on whether an earlier exchange spent
    // one. The fault names only the token path, and the portal request that fetches the code is
    // not touched by it.
    EXPECT_EQ(Refusal(PortalCode()), c.expected) << c.name;
    service_.Faults().Clear();
  }
}

}  // namespace
}  // namespace kivovpn::app
