/*
 * Tests the three steps of trading a browser code for a session: checking the values locally,
 * writing the JSON body and reading the reply. The steps are called directly, without a network.
 * Errors from both ends arrive as the same exception type and are told apart by status, error code
 * and the diagnostic HTTP status.
 */
#include "app/account/desktop_token_exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "app/account/api_exception.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kRedirect = "http://127.0.0.1:50000/auth/callback";

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(DesktopTokenExchange, LocalChecksAndTheBody) {
  EXPECT_NO_THROW(DesktopTokenExchange::CheckRequest(Bytes(kCode), Bytes(kVerifier), kRedirect));
  try {
    DesktopTokenExchange::CheckRequest(Bytes(kCode.substr(1)), Bytes(kVerifier), kRedirect);
    ADD_FAILURE() << "a short code passed";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_EQ(e.error_code(), "desktop_auth_invalid_request");
    // No service has answered at this point, so there is no HTTP status to report.
    EXPECT_EQ(e.diagnostic_http_status(), std::nullopt);
  }
  // Port 80 is refused although the rest of the redirect is well formed.
  EXPECT_THROW(DesktopTokenExchange::CheckRequest(Bytes(kCode), Bytes(kVerifier),
                                                  "http://127.0.0.1:80/auth/callback"),
               ApiException);
  const platform::SecretBytes body =
      DesktopTokenExchange::RequestBody(Bytes(kCode), Bytes(kVerifier), kRedirect);
  // Compared as text, so the order of the fields and the absence of spaces are fixed too.
  EXPECT_EQ(
      std::string(body.begin(), body.end()),
      R"({"client_id":"kivovpn-windows","code":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
      R"("redirect_uri":"http://127.0.0.1:50000/auth/callback",)"
      R"("code_verifier":"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"})");
  EXPECT_TRUE(Json::parse(std::string(body.begin(), body.end())).is_object());
}

TEST(DesktopTokenExchange, ReadsOnlyA201SessionWithADate) {
  // Twenty characters up to the point, 43 zeros and the Z make 64, the longest date accepted here;
  // one more zero in the table below makes 65 and is refused.
  const std::string at64 = "2026-12-15T13:31:28." + std::string(43, '0') + "Z";
  ASSERT_EQ(at64.size(), 64u);
  const auto reply = [](std::string_view expires) {
    return R"({"access_token":"kv_abc","expires_at":")" + std::string(expires) + R"("})";
  };
  const AuthSession session = DesktopTokenExchange::ReadReply(201, reply(at64));
  EXPECT_EQ(std::string(session.access_token.begin(), session.access_token.end()), "kv_abc");
  EXPECT_NO_THROW(DesktopTokenExchange::ReadReply(201, reply("2026-12-15T13:31:28Z")));

  struct Case {
    int status;
    std::string body;
  };
  // The first row has a good body, so its status alone refuses it: only 201 will do. The others
  // spoil the date, the token or the JSON itself, down to a single byte that is not valid UTF-8.
  const Case kCases[] = {
      {200, reply("2026-12-15T13:31:28Z")},
      {204, ""},
      {201, reply("2026-12-15T13:31:28.0" + std::string(43, '0') + "Z")},  // 65 characters
      {201, reply("tomorrow")},
      {201, R"({"access_token":"kv_abc"})"},
      {201, R"({"access_token":"kv_abc","expires_at":1767225600})"},
      {201, R"({"expires_at":"2026-12-15T13:31:28Z"})"},
      {201, R"({"access_token":"kv abc","expires_at":"2026-12-15T13:31:28Z"})"},
      {201, R"({"access_token":"kv_abc","expires_at":"2026-12-15T13:31:28Z")"},
      {201, R"(["kv_abc"])"},
      {201, "\xff"},
  };
  for (const Case& c : kCases) {
    try {
      DesktopTokenExchange::ReadReply(c.status, c.body);
      ADD_FAILURE() << c.status << " " << c.body;
    } catch (const ApiException& e) {
      // The caller sees 502 for a bad reply whatever the service sent, and the real status is kept
      // in the diagnostic field.
      EXPECT_EQ(e.status_code(), 502) << c.body;
      EXPECT_EQ(e.error_code(), "browser_auth_invalid_response") << c.body;
      EXPECT_EQ(e.diagnostic_http_status(), c.status) << c.body;
    }
  }
}

}  // namespace
}  // namespace kivovpn::app
