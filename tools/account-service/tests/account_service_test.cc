// The local account service's operations, through a real TLS client on 127.0.0.1; every success
// reply is read by the application's own model readers, so the service hands out what the client
// accepts.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>

#include "app/model/models.h"
#include "tools/account-service/account_service.h"
#include "tools/account-service/tests/https_exchange.h"

namespace kivovpn::account_service {
namespace {

using testing::Exchange;
using testing::HttpsReply;
using testing::HttpsRequest;

constexpr const char* kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kKeyB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
constexpr const char* kKeyC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=";
constexpr const char* kKeyD = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD=";

// A certificate request over a fresh P-256 key, as the client's signer makes one.
std::string CertificateRequest() {
  const test_pki::UniqueKey key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), &X509_REQ_free);
  X509_REQ_set_pubkey(request.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("device"), -1, -1, 0);
  X509_REQ_sign(request.get(), key.get(), EVP_sha256());
  const ovpn::UniqueBio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), request.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// True when `certificate_pem` was issued by `authority_pem` for `common_name`.
bool IssuedFor(const std::string& certificate_pem, const std::string& authority_pem,
               const std::string& common_name) {
  const auto read = [](const std::string& pem) {
    const ovpn::UniqueBio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return test_pki::UniqueX509(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  };
  const test_pki::UniqueX509 certificate = read(certificate_pem);
  const test_pki::UniqueX509 authority = read(authority_pem);
  if (!certificate || !authority) return false;
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name,
                            sizeof name);
  return X509_verify(certificate.get(), X509_get0_pubkey(authority.get())) == 1 &&
         common_name == name;
}

class AccountServiceTest : public ::testing::Test {
 protected:
  AccountServiceTest() : service_(provisioner_, AccountServiceOptions{}) {
    AccountState& state = service_.State();
    state.AddAccount({"ada@kivo.test", "correct horse", "Ada"});
    state.AddAccount({"bob@kivo.test", "battery staple", "Bob"});
    state.AddLocation({"fr-par", "Paris", "FR", "France - Paris"});
    state.AddLocation({"de-fra",
                       "Frankfurt",
                       "DE",
                       "Germany - Frankfurt",
                       {"wireguard", "openvpn"},
                       /*ipv6=*/false});
    service_.Start();
  }

  HttpsReply Call(const std::string& method, const std::string& path, const app::Json& body,
                  const std::string& token) {
    return Exchange(service_.Port(), service_.AuthorityPem(),
                    HttpsRequest{method, path, body.is_null() ? "" : body.dump(), token});
  }

  // The reply's JSON body when the status is `status`; a test failure otherwise.
  app::Json Expect(const HttpsReply& reply, long status) {
    EXPECT_EQ(reply.curl_code, 0);
    EXPECT_EQ(reply.status, status) << reply.body;
    return app::Json::parse(reply.body, nullptr, false);
  }

  std::string Login(const std::string& email, const std::string& password) {
    const app::Json reply =
        Expect(Call("POST", "/v1/auth/login", {{"email", email}, {"password", password}}, ""), 200);
    const app::AuthSession session = app::AuthSession::FromJson(reply);
    return std::string(session.access_token.begin(), session.access_token.end());
  }

  std::string Register(const std::string& token, const std::string& key,
                       const std::string& location = "fr-par") {
    const app::Json reply =
        Expect(Call("POST", "/v1/devices",
                    {{"name", "Laptop"}, {"public_key", key}, {"location_id", location}}, token),
               201);
    return app::DeviceConfiguration::FromJson(reply).device_id;
  }

  SyntheticProvisioner provisioner_;
  AccountService service_;
};

TEST_F(AccountServiceTest, AnAccountGoesThroughEveryOperation) {
  EXPECT_EQ(
      Call("POST", "/v1/auth/login", {{"email", "ada@kivo.test"}, {"password", "wrong"}}, "").body,
      R"({"error":"invalid_credentials"})");
  const std::string token = Login("ada@kivo.test", "correct horse");

  const app::UserProfile profile =
      app::UserProfile::FromJson(Expect(Call("GET", "/v1/me", {}, token), 200));
  EXPECT_EQ(profile.email, "ada@kivo.test");
  EXPECT_EQ(profile.first_name, "Ada");

  const app::Json locations = Expect(Call("GET", "/v1/locations", {}, ""), 200);
  ASSERT_EQ(locations["locations"].size(), 2u);
  EXPECT_TRUE(app::Location::FromJson(locations["locations"][0]).SupportsIpv6());
  EXPECT_FALSE(app::Location::FromJson(locations["locations"][1]).SupportsIpv6());

  const app::Json subscription = Expect(Call("GET", "/v1/billing/subscription", {}, token), 200);
  EXPECT_EQ(subscription["status"], "active");
  EXPECT_EQ(subscription["has_access"], true);

  const app::DeviceConfiguration configuration =
      app::DeviceConfiguration::FromJson(Expect(Call("POST", "/v1/devices",
                                                     {{"name", "Laptop"},
                                                      {"public_key", kKeyA},
                                                      {"location_id", "fr-par"},
                                                      {"ip_families", {"ipv4", "ipv6"}}},
                                                     token),
                                                201));
  EXPECT_EQ(configuration.ip_families,
            (std::vector<app::IpFamily>{app::IpFamily::kIpv4, app::IpFamily::kIpv6}));
  const std::string device = configuration.device_id;

  app::DeviceList devices =
      app::DeviceList::FromJson(Expect(Call("GET", "/v1/devices", {}, token), 200));
  ASSERT_EQ(devices.devices.size(), 1u);
  EXPECT_EQ(devices.limit, 2);
  EXPECT_EQ(devices.devices[0].location->id, "fr-par");
  EXPECT_TRUE(devices.devices[0].created_at.has_value());

  const std::string profile_path = "/v1/devices/" + device + "/profiles/openvpn";
  std::string last_request;
  for (const std::string& path : {profile_path, profile_path + "/renew"}) {
    last_request = CertificateRequest();
    const HttpsReply reply =
        Call("POST", path, {{"csr_pem", last_request}, {"ip_families", {"ipv4", "ipv6"}}}, token);
    const app::Json body = Expect(reply, 201);
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << path;
    const app::OpenVpnActivation activation = app::OpenVpnActivation::FromJson(body, device);
    EXPECT_EQ(activation.ip_families.size(), 2u) << path;
    EXPECT_TRUE(IssuedFor(activation.certificate_pem, service_.ProfileAuthorityPem(), device));
  }
  // The client asks at every connect: its profile's own key is issued anew, another is refused.
  EXPECT_EQ(Expect(Call("POST", profile_path, {{"csr_pem", CertificateRequest()}}, token), 409),
            app::Json({{"error", "openvpn_profile_exists"}}));
  Expect(Call("POST", profile_path, {{"csr_pem", last_request}}, token), 201);

  const std::string migrations = "/v1/devices/" + device + "/location-migrations";
  const HttpsReply started = Call("POST", migrations, {{"location_id", "de-fra"}}, token);
  const app::LocationMigration migration =
      app::LocationMigration::FromJson(Expect(started, 202), device, std::nullopt);
  EXPECT_EQ(started.Header("Cache-Control"), "no-store");
  EXPECT_EQ(migration.status, app::LocationMigrationStatus::kDraining);
  for (const app::LocationMigrationStatus next :
       {app::LocationMigrationStatus::kActivating, app::LocationMigrationStatus::kReady,
        app::LocationMigrationStatus::kReady}) {
    const HttpsReply poll = Call("GET", migrations + "/" + migration.migration_id, {}, token);
    EXPECT_EQ(app::LocationMigration::FromJson(Expect(poll, 200), device, std::nullopt).status,
              next);
    EXPECT_EQ(poll.Header("Cache-Control"), "no-store");
  }
  devices = app::DeviceList::FromJson(Expect(Call("GET", "/v1/devices", {}, token), 200));
  EXPECT_EQ(devices.devices[0].location->id, "de-fra");

  for (const std::string& path : {profile_path, "/v1/devices/" + device}) {
    const HttpsReply reply = Call("DELETE", path, {}, token);
    EXPECT_EQ(reply.status, 204) << path;
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_TRUE(app::DeviceList::FromJson(Expect(Call("GET", "/v1/devices", {}, token), 200))
                  .devices.empty());

  // The bearer reached the service as sent; the console line leaves it out.
  const std::vector<LoggedRequest> log = service_.Log().Entries();
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log[0].body.find("wrong"), std::string::npos);
  EXPECT_EQ(log[2].Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(log[2].Header("REMOTE_ADDR"), "");
  EXPECT_EQ(log[2].Header("Cache-Control"), "no-store");
  EXPECT_EQ(log[2].RedactedLine().find(token), std::string::npos);
  EXPECT_EQ(log[1].RedactedLine().find("correct horse"), std::string::npos);
}

TEST_F(AccountServiceTest, RefusalsCarryTheServiceCodes) {
  const std::string ada = Login("ada@kivo.test", "correct horse");
  const std::string bob = Login("bob@kivo.test", "battery staple");
  const std::string bob_device = Register(bob, kKeyC);
  const auto register_body = [](const char* key, const char* location) {
    return app::Json{{"name", "Laptop"}, {"public_key", key}, {"location_id", location}};
  };
  struct Case {
    const char* name;
    std::function<void(AccountState&)> arrange;
    std::string method;
    std::string path;
    app::Json body;
    bool with_token;
    long status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"no token", nullptr, "GET", "/v1/me", {}, false, 401, "unauthorized"},
      {"unknown route", nullptr, "GET", "/v1/nothing", {}, true, 404, "not_found"},
      {"not a JSON object", nullptr, "POST", "/v1/devices", app::Json::array(), true, 400,
       "invalid_request"},
      {"bad public key", nullptr, "POST", "/v1/devices", register_body("short=", "fr-par"), true,
       400, "invalid_request"},
      {"unknown location", nullptr, "POST", "/v1/devices", register_body(kKeyA, "xx-nowhere"), true,
       400, "invalid_location"},
      {"another account's key", [&](AccountState&) { Register(ada, kKeyA); }, "POST", "/v1/devices",
       register_body(kKeyC, "fr-par"), true, 409, "device_exists"},
      {"device limit", [&](AccountState&) { Register(ada, kKeyB); }, "POST", "/v1/devices",
       register_body(kKeyD, "fr-par"), true, 409, "device_limit"},
      {"another account's device",
       nullptr,
       "DELETE",
       "/v1/devices/" + bob_device,
       {},
       true,
       404,
       "not_found"},
      {"an encoded slash stays in the identifier",
       nullptr,
       "DELETE",
       "/v1/devices/" + bob_device + "%2Fprofiles%2Fopenvpn",
       {},
       true,
       404,
       "not_found"},
      {"wrong method", nullptr, "DELETE", "/v1/locations", {}, true, 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    if (c.arrange) c.arrange(service_.State());
    const HttpsReply reply = Call(c.method, c.path, c.body, c.with_token ? ada : "");
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, app::Json({{"error", c.code}}).dump()) << c.name;
  }
}

TEST_F(AccountServiceTest, RevokedTokensAreRefusedAndOnlyTheAccountsGo) {
  const std::string first = Login("ada@kivo.test", "correct horse");
  const std::string second = Login("ada@kivo.test", "correct horse");
  const std::string bob = Login("bob@kivo.test", "battery staple");
  EXPECT_EQ(service_.State().RevokeTokens("ada@kivo.test"), 2u);
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(Expect(Call("GET", "/v1/me", {}, token), 401)["error"], "unauthorized");
  }
  Expect(Call("GET", "/v1/me", {}, bob), 200);
  // A new sign-in is a new session.
  Expect(Call("GET", "/v1/me", {}, Login("ada@kivo.test", "correct horse")), 200);
}

TEST_F(AccountServiceTest, PlacementFollowsEachAccountAndLocation) {
  AccountState& state = service_.State();
  state.AddAccount({"eve@kivo.test", "pw", "Eve", /*email_verified=*/false});
  state.AddAccount({"sam@kivo.test", "pw", "Sam", true, 2,
                    app::Json{{"status", "expired"}, {"has_access", false}}});
  state.AddLocation({"full", "Full", "FR", "Full", {"wireguard"}, true, /*capacity=*/0});
  state.AddLocation({"unsure",
                     "Unsure",
                     "FR",
                     "Unsure",
                     {"wireguard"},
                     true,
                     10,
                     10,
                     /*capacity_unconfirmed=*/true});
  state.AddLocation({"one-v6", "One", "FR", "One", {"wireguard"}, true, 10, /*ipv6_capacity=*/1});
  const std::string ada = Login("ada@kivo.test", "correct horse");
  const std::string bob = Login("bob@kivo.test", "battery staple");
  struct Case {
    const char* name;
    std::string token;
    const char* key;
    const char* location;
    long status;
    const char* code;                   // for a refusal
    std::vector<std::string> families;  // for a success
  };
  const std::vector<Case> cases = {
      {"unverified e-mail",
       Login("eve@kivo.test", "pw"),
       kKeyA,
       "fr-par",
       403,
       "email_verification_required",
       {}},
      {"no access",
       Login("sam@kivo.test", "pw"),
       kKeyA,
       "fr-par",
       403,
       "subscription_required",
       {}},
      {"no room", ada, kKeyA, "full", 409, "server_full", {}},
      {"room unconfirmed", ada, kKeyA, "unsure", 503, "capacity_unavailable", {}},
      {"IPv4-only location", ada, kKeyA, "de-fra", 201, nullptr, {"ipv4"}},
      {"last IPv6 grant", ada, kKeyB, "one-v6", 201, nullptr, {"ipv4", "ipv6"}},
      {"IPv6 used up", bob, kKeyC, "one-v6", 201, nullptr, {"ipv4"}},
  };
  for (const Case& c : cases) {
    const app::Json body = Expect(Call("POST", "/v1/devices",
                                       {{"name", "Laptop"},
                                        {"public_key", c.key},
                                        {"location_id", c.location},
                                        {"ip_families", {"ipv4", "ipv6"}}},
                                       c.token),
                                  c.status);
    if (c.code != nullptr) {
      EXPECT_EQ(body, app::Json({{"error", c.code}})) << c.name;
    } else {
      EXPECT_EQ(body["ip_families"], app::Json(c.families)) << c.name;
      EXPECT_NO_THROW(app::DeviceConfiguration::FromJson(body)) << c.name;
    }
  }
}

// The client registers at every connect: its own key again is the same device at the location it
// names now, until an OpenVPN profile binds it to its location.
TEST_F(AccountServiceTest, TheSameKeyAgainIsTheSameDevicePlacedAnew) {
  const std::string token = Login("ada@kivo.test", "correct horse");
  const std::string device = Register(token, kKeyA, "fr-par");
  EXPECT_EQ(Register(token, kKeyA, "de-fra"), device);
  const app::DeviceList list =
      app::DeviceList::FromJson(Expect(Call("GET", "/v1/devices", {}, token), 200));
  ASSERT_EQ(list.devices.size(), 1u);
  ASSERT_TRUE(list.devices[0].location);
  EXPECT_EQ(list.devices[0].location->id, "de-fra");

  Expect(Call("POST", "/v1/devices/" + device + "/profiles/openvpn",
              {{"csr_pem", CertificateRequest()}}, token),
         201);
  EXPECT_EQ(Register(token, kKeyA, "de-fra"), device);
  EXPECT_EQ(
      Expect(Call("POST", "/v1/devices",
                  {{"name", "Laptop"}, {"public_key", kKeyA}, {"location_id", "fr-par"}}, token),
             409),
      app::Json({{"error", "device_location_locked"}}));
}

TEST_F(AccountServiceTest, ProfileRequestsWaitForTheSignerAndCheckTheRequest) {
  const std::string token = Login("ada@kivo.test", "correct horse");
  const std::string device = Register(token, kKeyA);
  const std::string path = "/v1/devices/" + device + "/profiles/openvpn";
  EXPECT_EQ(Expect(Call("POST", path + "/renew", {{"csr_pem", CertificateRequest()}}, token), 404),
            app::Json({{"error", "not_found"}}));
  EXPECT_EQ(Expect(Call("POST", path, {{"csr_pem", "not a request"}}, token), 400),
            app::Json({{"error", "invalid_csr"}}));

  service_.State().SetOpenVpnPendingAnswers("ada@kivo.test", 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Expect(Call("POST", path, {{"csr_pem", CertificateRequest()}}, token), 409),
              app::Json({{"error", "openvpn_operation_pending"}, {"retry_after_seconds", 3}}));
  }
  const app::Json body =
      Expect(Call("POST", path, {{"csr_pem", CertificateRequest()}}, token), 201);
  EXPECT_EQ(app::OpenVpnActivation::FromJson(body, device).ip_families,
            std::vector<app::IpFamily>{app::IpFamily::kIpv4});
}

// A provisioner whose OpenVPN server signs the requests itself: the profile carries that
// server's certificate, its end of validity and the address the server pushes for it.
class IssuingProvisioner : public SyntheticProvisioner {
 public:
  std::optional<OpenVpnClientCertificate> IssueOpenVpnCertificate(
      const std::string& csr_pem, const std::string& device_id) override {
    requests.push_back(device_id + (csr_pem.starts_with("-----BEGIN") ? " pem" : " other"));
    return OpenVpnClientCertificate{"issued certificate", "2027-01-02T03:04:05Z", "10.8.0.7/24"};
  }
  std::vector<std::string> requests;
};

TEST(AccountServiceIssuingTest, AServerThatSignsItselfGivesItsCertificateAndAddress) {
  IssuingProvisioner provisioner;
  AccountService service(provisioner, AccountServiceOptions{});
  AccountState& state = service.State();
  state.AddAccount({"ada@kivo.test", "correct horse", "Ada"});
  state.AddLocation({"fr-par", "Paris", "FR", "France - Paris"});
  const ServiceReply login =
      state.Handle({"POST",
                    {"v1", "auth", "login"},
                    "",
                    app::Json{{"email", "ada@kivo.test"}, {"password", "correct horse"}}.dump()});
  const std::string token = login.body->at("access_token").get<std::string>();
  const ServiceReply device = state.Handle(
      {"POST",
       {"v1", "devices"},
       token,
       app::Json{{"name", "Laptop"}, {"public_key", kKeyA}, {"location_id", "fr-par"}}.dump()});
  const std::string device_id = device.body->at("device_id").get<std::string>();

  const ServiceReply profile = state.Handle({"POST",
                                             {"v1", "devices", device_id, "profiles", "openvpn"},
                                             token,
                                             app::Json{{"csr_pem", CertificateRequest()}}.dump()});

  ASSERT_EQ(profile.status, 201);
  EXPECT_EQ(profile.body->at("certificate_pem"), "issued certificate");
  EXPECT_EQ(profile.body->at("not_after"), "2027-01-02T03:04:05Z");
  EXPECT_EQ(profile.body->at("address"), "10.8.0.7/24");
  EXPECT_EQ(provisioner.requests, std::vector<std::string>{device_id + " pem"});
}

TEST_F(AccountServiceTest, MigrationsConflictAndBlock) {
  service_.State().AddLocation({"stuck",
                                "Stuck",
                                "FR",
                                "Stuck",
                                {"wireguard"},
                                true,
                                10,
                                10,
                                false,
                                /*blocks_migrations=*/true});
  const std::string token = Login("ada@kivo.test", "correct horse");
  const std::string device = Register(token, kKeyA);
  const std::string path = "/v1/devices/" + device + "/location-migrations";
  EXPECT_EQ(Expect(Call("POST", path, {{"location_id", "fr-par"}}, token), 409),
            app::Json({{"error", "location_migration_conflict"}}));
  const app::Json started = Expect(Call("POST", path, {{"location_id", "stuck"}}, token), 202);
  EXPECT_EQ(Expect(Call("POST", path, {{"location_id", "de-fra"}}, token), 409),
            app::Json({{"error", "location_migration_conflict"}}));
  const std::string poll = path + "/" + started["migration_id"].get<std::string>();
  Expect(Call("GET", poll, {}, token), 200);
  EXPECT_EQ(Expect(Call("GET", poll, {}, token), 200)["status"], "blocked");
  EXPECT_EQ(Expect(Call("GET", path + "/mig-unknown", {}, token), 404),
            app::Json({{"error", "not_found"}}));
  // A blocked migration leaves the device where it was and lets a new one start.
  EXPECT_EQ(app::DeviceList::FromJson(Expect(Call("GET", "/v1/devices", {}, token), 200))
                .devices[0]
                .location->id,
            "fr-par");
  Expect(Call("POST", path, {{"location_id", "de-fra"}}, token), 202);
}

TEST_F(AccountServiceTest, DiagnosticReportsAreReceivedOnce) {
  const std::string token = Login("ada@kivo.test", "correct horse");
  const std::string report = R"({"report_id":"0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b","events":[]})";
  const auto submit = [&](const std::string& body) {
    return Exchange(service_.Port(), service_.AuthorityPem(),
                    HttpsRequest{"POST", "/v1/diagnostics", body, token});
  };
  const app::Json first = Expect(submit(report), 201);
  const app::Json again = Expect(submit(report), 200);
  EXPECT_EQ(first["client_report_id"], "0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_NE(first["report_id"], first["client_report_id"]);
  EXPECT_EQ(first["status"], "received");
  EXPECT_EQ(first["duplicate"], false);
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["report_id"], first["report_id"]);
  EXPECT_LT(first["received_at"].get<std::string>(), first["expires_at"].get<std::string>());
  EXPECT_EQ(Expect(submit(R"({"report_id":"00000000-0000-0000-0000-000000000000"})"), 400),
            app::Json({{"error", "invalid_report"}}));

  const std::vector<Receipt> receipts = service_.State().Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].body, report);
}

TEST_F(AccountServiceTest, UpdateManifestsAndPackageFiles) {
  const std::string package(70'000, '\x7f');
  service_.State().Updates().AddPackageFile("KivoVPN-1.4.0.zip", package);
  service_.State().Updates().Set({.arch = "arm64",
                                  .package = "installer",
                                  .manifest = app::Json{{"version", "1.4.0"}},
                                  .cache_control = "max-age=30",
                                  .age = "5"});
  const auto get = [&](const std::string& target) {
    return Exchange(service_.Port(), service_.AuthorityPem(), HttpsRequest{"GET", target});
  };
  const HttpsReply manifest =
      get("/v1/updates/windows/latest?arch=arm64&channel=stable&package=installer");
  EXPECT_EQ(Expect(manifest, 200), (app::Json{{"version", "1.4.0"}}));
  EXPECT_EQ(manifest.Header("Cache-Control"), "max-age=30");
  EXPECT_EQ(manifest.Header("Age"), "5");
  // A strong tag of the manifest's own.
  EXPECT_EQ(manifest.Header("ETag").size(), 26u);
  EXPECT_TRUE(manifest.Header("ETag").starts_with("\""));

  const struct {
    std::string target;
    long status;
    std::string body;
  } kRefusals[] = {
      {"/v1/updates/windows/latest?arch=x64&channel=stable&package=installer", 404,
       R"({"error":"update_not_available"})"},
      {"/v1/updates/windows/latest?arch=arm64&channel=beta&package=installer", 404,
       R"({"error":"update_not_available"})"},
      {"/v1/updates/windows/latest?arch=x86&channel=stable&package=installer", 400,
       R"({"error":"invalid_request"})"},
      {"/v1/updates/windows/latest?arch=arm64&channel=stable&package=installer&arch=x64", 400,
       R"({"error":"invalid_request"})"},
      {"/v1/updates/windows/latest?arch=arm64&channel=stable", 400,
       R"({"error":"invalid_request"})"},
      {"/updates/packages/KivoVPN-1.5.0.zip", 404, R"({"error":"not_found"})"},
  };
  for (const auto& c : kRefusals) {
    const HttpsReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }

  const HttpsReply file = get("/updates/packages/KivoVPN-1.4.0.zip");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file.body, package);
}

}  // namespace
}  // namespace kivovpn::account_service
