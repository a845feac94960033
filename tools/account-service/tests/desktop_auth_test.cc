// The portal's desktop authorization page and the code's redemption, through a real TLS client;
// the codes it hands out are checked with the application's own rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/account/browser_auth_secret.h"
#include "app/model/models.h"
#include "tools/account-service/account_service.h"
#include "tools/account-service/tests/https_exchange.h"

namespace kivovpn::account_service {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::HttpsReply;
using testing::HttpsRequest;

// 43 characters, the unpadded base64url length of 32 bytes. Besides being the state, it serves as
// a well-formed code that was never issued.
constexpr std::string_view kState = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// The verifier and challenge of the PKCE standard's example.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Plain form, as it appears in the JSON token request and at the start of Location;
// kEncodedRedirect is the same URL escaped for a query. Change both together, or the redirect sent
// to the portal no longer matches the one redeemed.
constexpr std::string_view kRedirect = "http://127.0.0.1:50000/auth/callback";
constexpr std::string_view kEncodedRedirect = "http%3A%2F%2F127.0.0.1%3A50000%2Fauth%2Fcallback";

// Arguments go in as given, without escaping, so a redirect must already be percent-encoded. The
// defaults make a request the portal accepts, which lets a test change one parameter and know what
// caused the refusal.
std::string Query(std::string_view client_id = "kivovpn-windows",
                  std::string_view redirect = kEncodedRedirect, std::string_view state = kState,
                  std::string_view challenge = kChallenge, std::string_view method = "S256") {
  return "client_id=" + std::string(client_id) + "&redirect_uri=" + std::string(redirect) +
         "&state=" + std::string(state) + "&code_challenge=" + std::string(challenge) +
         "&code_challenge_method=" + std::string(method);
}

class DesktopAuthTest : public ::testing::Test {
 protected:
  // Options() runs before the constructor body and hands the service a callback that holds this;
  // now_ and provisioner_ are declared before service_, so they are built first and destroyed
  // last. Keep that order.
  DesktopAuthTest() : service_(provisioner_, Options()) {
    service_.State().AddAccount({"ada@kivo.test", "correct horse", "Ada"});
    service_.State().SetPortal("ada@kivo.test", PortalDecision::kAllow);
    service_.Start();
  }

  AccountServiceOptions Options() {
    AccountServiceOptions options;
    // Read on each call, so storing to now_ moves the service's clock while it is running.
    options.now = [this] { return std::chrono::system_clock::time_point(now_.load()); };
    return options;
  }

  HttpsReply Connect(const std::string& query) {
    return Exchange(service_.Port(), service_.AuthorityPem(),
                    HttpsRequest{"GET", "/desktop/connect?" + query});
  }

  // The code the portal sent the browser back with (a test failure when none).
  std::string Code(const std::string& query = Query()) {
    const HttpsReply reply = Connect(query);
    EXPECT_EQ(reply.status, 302) << reply.body;
    const std::string prefix = std::string(kRedirect) + "?state=" + std::string(kState) + "&code=";
    const std::string location = reply.Header("Location");
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    // substr throws when its start is past the end. With no Location the size is 0, so min gives 0
    // and the code is empty instead of the test ending in an exception.
    const std::string code = location.substr(std::min(prefix.size(), location.size()));
    EXPECT_TRUE(app::IsCanonicalBrowserAuthSecret(code)) << code;
    return code;
  }

  HttpsReply Redeem(const app::Json& body) {
    return Exchange(service_.Port(), service_.AuthorityPem(),
                    HttpsRequest{"POST", "/v1/auth/desktop/token", body.dump()});
  }
  // The defaults match those of Query(), as the service checks client, redirect and verifier
  // against what the code was issued for.
  static app::Json TokenRequest(const std::string& code, std::string_view verifier = kVerifier,
                                std::string_view redirect = kRedirect,
                                std::string_view client_id = "kivovpn-windows") {
    return {{"client_id", client_id},
            {"code", code},
            {"redirect_uri", redirect},
            {"code_verifier", verifier}};
  }

  std::atomic<std::chrono::system_clock::duration> now_{
      std::chrono::system_clock::now().time_since_epoch()};
  SyntheticProvisioner provisioner_;
  AccountService service_;
};

TEST_F(DesktopAuthTest, AllowedSignInEndsWithASessionThatWorks) {
  const std::string code = Code();
  const HttpsReply reply = Redeem(TokenRequest(code));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const app::Json body = app::Json::parse(reply.body);
  ASSERT_TRUE(body["expires_at"].is_string());
  // Twenty characters fit a UTC time in whole seconds, YYYY-MM-DDTHH:MM:SSZ: 10 + 1 + 8 + 1. A
  // fraction would make it longer.
  EXPECT_EQ(body["expires_at"].get<std::string>().size(), 20u);
  const app::AuthSession session = app::AuthSession::FromJson(body);
  const std::string token(session.access_token.begin(), session.access_token.end());
  const HttpsReply me =
      Exchange(service_.Port(), service_.AuthorityPem(), HttpsRequest{"GET", "/v1/me", {}, token});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(app::Json::parse(me.body)["email"], "ada@kivo.test");

  // Single use.
  const HttpsReply again = Redeem(TokenRequest(code));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"desktop_auth_invalid_grant"})");
  // Each authorization gets a code of its own.
  EXPECT_NE(Code(), code);
}

TEST_F(DesktopAuthTest, ThePortalRefusesAnotherRequest) {
  // 43 characters hold 258 bits, two more than 32 bytes need. Those two low bits of the last
  // character must be zero: h is 33 in base64url, binary 100001, so its last bit is set although
  // the length is right.
  const std::string other_state = std::string(kState.substr(0, 42)) + "h";  // spare bits set
  // After the empty query, each one changes a single parameter, until the last three, which append
  // a repeated state, an unknown name and a second challenge with a broken escape. The shortened
  // state and challenge have 42 characters, one too few.
  const std::vector<std::string> queries = {
      "",
      Query("kivovpn-macos"),
      Query("kivovpn-windows", "https%3A%2F%2F127.0.0.1%3A50000%2Fauth%2Fcallback"),
      Query("kivovpn-windows", "http%3A%2F%2Flocalhost%3A50000%2Fauth%2Fcallback"),
      Query("kivovpn-windows", "http%3A%2F%2F127.0.0.1%3A80%2Fauth%2Fcallback"),
      Query("kivovpn-windows", "http%3A%2F%2F127.0.0.1%3A50000%2Fauth%2Fother"),
      Query("kivovpn-windows", "http%3A%2F%2F127.0.0.1%3A50000%2Fauth%2Fcallback%3Fx%3D1"),
      Query("kivovpn-windows", "http%3A%2F%2Fevil.test%2Fauth%2Fcallback"),
      Query("kivovpn-windows", kEncodedRedirect, other_state),
      Query("kivovpn-windows", kEncodedRedirect, kState.substr(1)),
      Query("kivovpn-windows", kEncodedRedirect, kState, kVerifier.substr(0, 42)),
      Query("kivovpn-windows", kEncodedRedirect, kState, kChallenge, "plain"),
      Query() + "&state=" + std::string(kState),
      Query() + "&extra=1",
      Query() + "&code_challenge=%zz",
  };
  for (const std::string& query : queries) {
    const HttpsReply reply = Connect(query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, R"({"error":"invalid_request"})") << query;
    // A refused request is answered in place and not redirected, unlike a denial, because the
    // redirect address itself may be what was refused.
    EXPECT_EQ(reply.Header("Location"), "") << query;
  }
}

TEST_F(DesktopAuthTest, DenialAndAskingAndNobodySignedIn) {
  service_.State().SetPortal("ada@kivo.test", PortalDecision::kDeny);
  HttpsReply reply = Connect(Query());
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.Header("Location"),
            std::string(kRedirect) + "?state=" + std::string(kState) + "&error=access_denied");

  service_.State().SetPortal("ada@kivo.test", PortalDecision::kAsk);
  reply = Connect(Query());
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("decision=allow"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("decision=deny"), std::string::npos) << reply.body;
  EXPECT_EQ(Connect(Query() + "&decision=deny").Header("Location"),
            std::string(kRedirect) + "?state=" + std::string(kState) + "&error=access_denied");
  const std::string code = Code(Query() + "&decision=allow");
  EXPECT_EQ(Redeem(TokenRequest(code)).status, 201);

  // No account is added and no portal decision is set here, so a valid query has nobody to act for
  // and gets 401. This service has its own port and authority, so Connect(), which is tied to
  // service_, can't be used.
  AccountService lonely(provisioner_, AccountServiceOptions{});
  lonely.Start();
  EXPECT_EQ(Exchange(lonely.Port(), lonely.AuthorityPem(),
                     HttpsRequest{"GET", "/desktop/connect?" + Query()})
                .status,
            401);
}

TEST_F(DesktopAuthTest, TheTokenEndpointChecksTheProofAndSpendsTheCode) {
  struct Case {
    std::string name;
    std::function<app::Json(const std::string& code)> body;
    std::string error;
    bool spends;  // the code met a wrong proof: it is spent
  };
  // Still 43 characters, so it passes the length check and fails only against the challenge.
  // Dropping a character without adding one gives 42 and is refused as invalid_request.
  const std::string other_verifier = std::string(kVerifier.substr(1)) + "A";
  const std::vector<Case> cases = {
      {"another verifier", [&](const std::string& c) { return TokenRequest(c, other_verifier); },
       "desktop_auth_invalid_grant", true},
      {"another redirect",
       [](const std::string& c) {
         return TokenRequest(c, kVerifier, "http://127.0.0.1:50001/auth/callback");
       },
       "desktop_auth_invalid_grant", true},
      {"another client",
       [](const std::string& c) { return TokenRequest(c, kVerifier, kRedirect, "kivovpn-macos"); },
       "desktop_auth_invalid_grant", true},
      {"unknown code", [](const std::string&) { return TokenRequest(std::string(kState)); },
       "desktop_auth_invalid_grant", false},
      {"verifier too short",
       [](const std::string& c) { return TokenRequest(c, kVerifier.substr(1)); }, "invalid_request",
       false},
      {"no verifier",
       [](const std::string& c) {
         app::Json body = TokenRequest(c);
         body.erase("code_verifier");
         return body;
       },
       "invalid_request", false},
  };
  for (const Case& c : cases) {
    const std::string code = Code();
    const HttpsReply reply = Redeem(c.body(code));
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})") << c.name;
    // The second attempt is right in every field: 400 shows that the failed one used up the code,
    // 201 that it left the code alone. A malformed request or an unknown code must not cost the
    // real code.
    EXPECT_EQ(Redeem(TokenRequest(code)).status, c.spends ? 400 : 201) << c.name;
  }

  // Ten minutes after it was issued, a code is no longer good.
  const std::string late = Code();
  // The test clock stands still between stores, so the code's age is exactly 600 seconds here,
  // which is already too old; below, 599 seconds still pass.
  now_ = now_.load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(10min);
  EXPECT_EQ(Redeem(TokenRequest(late)).status, 400);
  const std::string in_time = Code();
  now_ = now_.load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(10min - 1s);
  EXPECT_EQ(Redeem(TokenRequest(in_time)).status, 201);
}

}  // namespace
}  // namespace kivovpn::account_service
