/*
 * Drives the check of the browser's request to the loopback server, and the query splitter, with
 * literal request text. A case is put together as an HTTP head, read by a real request reader, and
 * the parsed request is then judged against the peer address, the port and the expected state. The
 * verdict's outcome, status, allow flag and code are all compared, so a refusal that still handed
 * out a code would be noticed.
 */
#include "app/account/browser_callback.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "app/account/loopback_request.h"

namespace kivovpn::app {
namespace {

// Canonical secrets: 43 characters whose last one carries no spare bits.
constexpr std::string_view kState = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// Well formed like the expected state, so a request carrying it can fail only because the two
// differ.
constexpr std::string_view kOtherState = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr std::string_view kCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// The code's form with its last character's spare bits set.
constexpr std::string_view kNonCanonicalCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9";
// The same port is written in the default Host header and in the absolute-form target; changing it
// here alone would turn the accepted cases into refusals.
constexpr uint16_t kPort = 50000;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(const platform::SecretBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Callback(std::string_view query) { return "/auth/callback?" + std::string(query); }

const std::string kValidQuery = "state=" + std::string(kState) + "&code=" + std::string(kCode);

// The defaults describe a good request but expect a refusal with 400. A refused case therefore
// names just the part it spoils, while an accepted one must set its outcome and status.
struct Case {
  std::string name;
  std::string method = "GET";
  // This runs when a case is built inside the test, by which time the namespace-scope query string
  // has been initialized.
  std::string target = Callback(kValidQuery);
  std::string headers = "Host: 127.0.0.1:50000\r\n";
  std::string peer = "127.0.0.1";
  BrowserCallbackOutcome outcome = BrowserCallbackOutcome::kInvalid;
  int status = 400;
};

std::vector<Case> Cases() {
  const std::string state = "state=" + std::string(kState);
  const std::string code = "code=" + std::string(kCode);
  // Writes the state's value with each character as an escape, for example d (0x64) as %64, so 43
  // characters become 129. The case passes only if the value is decoded before it is compared with
  // the state.
  std::string percent_state = "state=";
  for (const char c : kState) {
    constexpr char kHex[] = "0123456789ABCDEF";
    // The cast to unsigned keeps the shifted index between 0 and 15 even where char is signed.
    percent_state += {'%', kHex[static_cast<uint8_t>(c) >> 4], kHex[c & 0xf]};
  }
  // The long target is sized by subtraction: the valid target has 113 characters and "&pad=" has
  // 5, so 1,931 letters bring it to 2,049. A trailing ampersand counts as a third, empty
  // parameter, and giving the state twice makes two parameters but leaves no code. Other methods
  // get 405 where the remaining refusals get 400.
  return {
      {.name = "a code", .outcome = BrowserCallbackOutcome::kCode, .status = 200},
      {.name = "code first",
       .target = Callback(code + "&" + state),
       .outcome = BrowserCallbackOutcome::kCode,
       .status = 200},
      {.name = "percent-encoded state",
       .target = Callback(percent_state + "&" + code),
       .outcome = BrowserCallbackOutcome::kCode,
       .status = 200},
      {.name = "denial",
       .target = Callback(state + "&error=access_denied"),
       .outcome = BrowserCallbackOutcome::kDenied,
       .status = 200},
      {.name = "POST", .method = "POST", .status = 405},
      {.name = "HEAD", .method = "HEAD", .status = 405},
      {.name = "2,049-character target",
       .target = Callback(kValidQuery +
                          "&pad=" + std::string(2049 - Callback(kValidQuery).size() - 5, 'p'))},
      {.name = "absolute form", .target = "http://127.0.0.1:50000" + Callback(kValidQuery)},
      {.name = "authority form", .target = "//x" + Callback(kValidQuery)},
      {.name = "fragment", .target = Callback(kValidQuery) + "#f"},
      {.name = "another path", .target = "/auth/callbacks?" + kValidQuery},
      {.name = "path with a trailing slash", .target = "/auth/callback/?" + kValidQuery},
      {.name = "path in other case", .target = "/auth/Callback?" + kValidQuery},
      {.name = "host localhost", .headers = "Host: localhost:50000\r\n"},
      {.name = "host without port", .headers = "Host: 127.0.0.1\r\n"},
      {.name = "host with another port", .headers = "Host: 127.0.0.1:50001\r\n"},
      {.name = "no host", .headers = ""},
      {.name = "peer 127.0.0.2", .peer = "127.0.0.2"},
      {.name = "no query", .target = "/auth/callback"},
      {.name = "empty query", .target = "/auth/callback?"},
      {.name = "state only", .target = Callback(state)},
      {.name = "three parameters", .target = Callback(kValidQuery + "&x=1")},
      {.name = "empty third piece", .target = Callback(kValidQuery + "&")},
      {.name = "state twice", .target = Callback(state + "&" + state)},
      {.name = "no state", .target = Callback(code + "&x=1")},
      {.name = "another state",
       .target = Callback("state=" + std::string(kOtherState) + "&" + code)},
      {.name = "state one character short",
       .target = Callback("state=" + std::string(kState.substr(1)) + "&" + code)},
      {.name = "state one character long", .target = Callback(state + "A&" + code)},
      {.name = "non-canonical code",
       .target = Callback(state + "&code=" + std::string(kNonCanonicalCode))},
      {.name = "code of another form", .target = Callback(state + "&code=abc")},
      {.name = "another error", .target = Callback(state + "&error=server_error")},
      {.name = "denial in other case", .target = Callback(state + "&error=ACCESS_DENIED")},
      {.name = "bad escape", .target = Callback(state + "&code=%zz")},
      {.name = "short escape", .target = Callback(state + "&code=%4")},
  };
}

TEST(CheckBrowserCallback, AnswersEveryCaseInOrder) {
  for (const Case& c : Cases()) {
    // The headers bring their own line ends, so the last CRLF is the blank line that closes the
    // head, also when there are no headers.
    const std::string head = c.method + " " + c.target + " HTTP/1.1\r\n" + c.headers + "\r\n";
    // A new reader for each case keeps the bytes of one request out of the next.
    LoopbackRequestReader reader;
    // The reader must accept the head even in the refused cases; otherwise the check below would
    // have no request to judge.
    ASSERT_EQ(reader.Feed(Bytes(head)), LoopbackReadState::kComplete) << c.name;
    const BrowserCallbackVerdict verdict =
        CheckBrowserCallback(reader.request(), c.peer, kPort, Bytes(kState));
    EXPECT_EQ(verdict.outcome, c.outcome) << c.name;
    EXPECT_EQ(verdict.status, c.status) << c.name;
    // The flag goes with 405 alone; the 400 refusals leave it unset.
    EXPECT_EQ(verdict.allow_get, c.status == 405) << c.name;
    // A denial or a refusal must leave the code empty, even where the request carried a valid one.
    EXPECT_EQ(Text(verdict.code),
              c.outcome == BrowserCallbackOutcome::kCode ? std::string(kCode) : "")
        << c.name;
  }
}

TEST(SplitQuery, SplitsAtAmpersandAndFirstEqualsAndDecodes) {
  std::vector<QueryParameter> parameters;
  // Four ampersands make five pieces. The first splits at its first equals sign into a and b=c,
  // the second decodes to Ab and two slashes with either case of hex digit, and a piece without an
  // equals sign is a name with an empty value.
  ASSERT_TRUE(SplitQuery("a=b=c&%41%62=%2F%2f&flag&=v&", parameters));
  // Stops the test on a wrong count, since the loop below indexes a table of exactly five entries.
  ASSERT_EQ(parameters.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {
      {"a", "b=c"}, {"Ab", "//"}, {"flag", ""}, {"", "v"}, {"", ""}};
  for (size_t i = 0; i < parameters.size(); ++i) {
    EXPECT_EQ(Text(parameters[i].name), expected[i].first) << i;
    EXPECT_EQ(Text(parameters[i].value), expected[i].second) << i;
  }
  // The vector still holds the five earlier parameters, so this also shows that a call replaces
  // the old contents. An empty query is valid and gives none.
  EXPECT_TRUE(SplitQuery("", parameters));
  EXPECT_TRUE(parameters.empty());
  // An escape needs two hex digits after the percent sign, in names as well as in values.
  for (const std::string_view bad : {"a=%", "a=%2", "%g0=1", "a=%2x"}) {
    EXPECT_FALSE(SplitQuery(bad, parameters)) << bad;
  }
}

}  // namespace
}  // namespace kivovpn::app
