/*
 * Checks the rules applied to a request's path, token and cache header, and the counter that
 * numbers requests for the trace. The rules are plain functions run over tables of cases. The
 * counter is tested on instances of its own, except for one draw from the shared one.
 */
#include "app/account/api_request_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "app/account/api_trace_request_counter.h"

namespace kivovpn::app {
namespace {

TEST(ApiRequestKindOf, ClassifiesByThePathBeforeItsQuery) {
  // The whole path must match, so a known path inside the query has no effect. Only the devices
  // prefix takes anything after its slash, even nothing: "/v1/devices/" is a device operation
  // while "/v1/locations/" is "other".
  const struct {
    std::string_view path;
    std::string_view kind;
  } kCases[] = {
      {"/v1/locations", "locations"},
      {"/v1/updates/windows/latest", "update_manifest"},
      {"/v1/billing/subscription", "subscription"},
      {"/v1/auth/login", "login"},
      {"/v1/auth/desktop/token", "browser_auth_token"},
      {"/v1/me", "account"},
      {"/v1/devices", "devices"},
      {"/v1/devices?x=1", "devices"},
      {"/v1/diagnostics", "diagnostic_report"},
      {"/v1/devices/abc", "device_operation"},
      {"/v1/devices/abc/profiles/openvpn?y", "device_operation"},
      {"/v1/devices/", "device_operation"},
      {"/v1/me/x", "other"},
      {"/v1/devicesx", "other"},
      {"/v1/locations/", "other"},
      {"/v1/x?/v1/me", "other"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ApiRequestKindOf(c.path), c.kind) << c.path;
}

TEST(IsSendableRequestPath, AcceptsOnlyPathsThatReachTheRouteAsWritten) {
  // A literal "." or ".." is refused only as a whole segment of the path; "a.b", "..c", the
  // encoded %2E%2E and dots in the query pass. Each percent sign needs two hex digits after it.
  // The NUL case is given its length, 8, to keep the bytes from the NUL onwards.
  const struct {
    std::string path;
    bool sendable;
  } kCases[] = {
      {"/v1/locations", true},
      {"/v1/devices/dev-1/profiles/openvpn?ipv6=true&x=a%2Fb", true},
      {"/v1/devices/%2E%2E", true},
      {"/v1/devices/a.b/..c", true},
      {"/v1/", true},
      {"/v2/locations", false},
      {"v1/locations", false},
      {"https://other.test/v1/me", false},
      {"/v1/devices/..", false},
      {"/v1/devices/../me", false},
      {"/v1/./me", false},
      {"/v1/me#fragment", false},
      {"/v1/me x", false},
      {"/v1/me\r\nX-Injected: 1", false},
      {"/v1/me\\x", false},
      {"/v1/caf\xc3\xa9", false},
      {std::string("/v1/me\0x", 8), false},
      {"/v1/me%", false},
      {"/v1/me%2", false},
      {"/v1/me%zz", false},
      {"/v1/me?a=%41", true},
      {"/v1/me?x=..", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsSendableRequestPath(c.path), c.sendable) << c.path;
}

TEST(IsSendableToken, AcceptsOnlyVisibleAsciiUpToTheLimit) {
  // The limit is inclusive: 8192 characters pass and 8193 do not. 7f is the first code after the
  // visible ASCII range.
  const struct {
    std::string token;
    bool sendable;
  } kCases[] = {
      {"abc.DEF-123_~!", true},
      {std::string(8192, 'x'), true},
      {std::string(8193, 'x'), false},
      {"", false},
      {"abc def", false},
      {"abc\r\nX-Injected: 1", false},
      {"abc\x7f", false},
      {"abc\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  // The message prints the length, which keeps an 8 KB token out of the output.
  for (const auto& c : kCases) EXPECT_EQ(IsSendableToken(c.token), c.sendable) << c.token.size();
}

TEST(HasNoStore, FindsTheDirectiveAmongTheParts) {
  // Commas alone separate directives, so "private; no-store" is one unknown part. Spaces and tabs
  // around a part are dropped and case is ignored.
  const struct {
    std::optional<std::string_view> value;
    bool no_store;
  } kCases[] = {
      {std::nullopt, false},
      {"no-store", true},
      {"private, No-Store", true},
      {" no-store ,max-age=0", true},
      {"\tNO-STORE\t", true},
      {"no-store-ish", false},
      {"no-cache", false},
      {"private; no-store", false},
      {"", false},
      {",,", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HasNoStore(c.value), c.no_store) << c.value.value_or("(none)");
  }
}

TEST(ApiTraceRequestCounter, RunsFromOneToTheLastIdThenStartsAgain) {
  ApiTraceRequestCounter fresh;
  EXPECT_EQ(fresh.Next(), 1);
  EXPECT_EQ(fresh.Next(), 2);
  // The argument counts as the last id handed out, so the first draw gives kLastId and the next
  // goes back to 1.
  ApiTraceRequestCounter near_end(ApiTraceRequestCounter::kLastId - 1);
  EXPECT_EQ(near_end.Next(), 2147483646);
  EXPECT_EQ(near_end.Next(), 1);
  EXPECT_EQ(near_end.Next(), 2);
  // Never 0, whatever came before.
  const int64_t id = ApiTraceRequestCounter::Shared().Next();
  EXPECT_GE(id, 1);
  EXPECT_LE(id, ApiTraceRequestCounter::kLastId);
}

}  // namespace
}  // namespace kivovpn::app
