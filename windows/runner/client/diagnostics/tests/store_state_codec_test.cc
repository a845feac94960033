/*
 * Checks the binary form in which the pending report store is encoded and decoded. A golden byte
 * string fixes the layout, and a small independent writer builds the same bytes so that a case can
 * spoil one value at a time. Decoding must accept the exact limits, refuse what lies past them and
 * leave the caller's state alone on failure. Encoding must refuse a state that breaks the rules or
 * would grow too large.
 */
#include "windows/runner/client/diagnostics/store_state_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "windows/runner/client/diagnostics/tests/golden_store_state.h"
#include "windows/runner/common/testing/hex.h"

namespace kivovpn::client::diagnostics {
namespace {

using kivovpn::testing::FromHex;
using kivovpn::testing::ToHex;

// A plaintext written field by field, the golden state's by default, so each case changes one
// thing.
struct Plain {
  std::string account = "acct-1";
  uint64_t consent = 1;
  uint64_t notice = 1;
  uint64_t high_water = 1'700'000'000'000;
  // The count is written separately from ids, so a case that changes the number of reports has to
  // set both.
  uint64_t reports = 1;
  std::vector<std::string> ids = {"0123abcd-0000-4000-8000-00000000002a"};
  std::string body = "{}";
  uint64_t attempts = 2;
  uint64_t automatic_attempts = 1;
  std::string terminal_code;
  // Bytes writes this many identical entries, so the count and the entries always agree.
  uint64_t rate_attempts = 1;
  // Extra bytes after the last field; a decoder that ignored what is left over would accept them.
  std::string trailer;

  // Eight bytes, lowest first, whatever the machine's byte order: 258 is written as 02 01 and six
  // zero bytes.
  static void Number(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  }
  // A text is its length in bytes followed by the bytes, with no terminator: "{}" takes 8 + 2 = 10
  // bytes.
  static void Text(std::string& out, const std::string& text) {
    Number(out, text.size());
    out += text;
  }
  std::vector<uint8_t> Bytes() const {
    std::string out = "KIVDIAG1";
    Text(out, account);
    // The braced list needs one element type, hence the explicit uint64_t around the constant.
    for (const uint64_t v : {consent, notice, high_water, uint64_t{0}, reports}) Number(out, v);
    for (const std::string& id : ids) {
      Text(out, id);
      Text(out, body);
      // Every report shares these numbers and the body; just the id differs. The second time is
      // 3,600,000 ms, one hour, after the first.
      for (const uint64_t v :
           {uint64_t{1'700'000'000'000}, uint64_t{1'700'003'600'000}, uint64_t{1}, attempts,
            automatic_attempts, uint64_t{0}, uint64_t{0}}) {
        Number(out, v);
      }
      Text(out, terminal_code);
    }
    Number(out, rate_attempts);
    for (uint64_t i = 0; i < rate_attempts; ++i) {
      Number(out, 1'699'999'999'000);
      // The 1 marks the attempt as automatic, as the decoded golden state shows.
      Number(out, 1);
    }
    out += trailer;
    return {out.begin(), out.end()};
  }
};

// The encoder, the hand writer and the golden text must agree, so an error made in both directions
// of the codec would still show. Passing the golden text through FromHex and ToHex gives both
// sides the same hex spelling.
TEST(StoreStateCodec, GoldenVectorBothWays) {
  platform::SecretBytes encoded;
  ASSERT_TRUE(EncodeStoreState(GoldenState(), encoded));
  EXPECT_EQ(ToHex(encoded), ToHex(FromHex(kGoldenPlaintextHex)));
  EXPECT_EQ(ToHex(Plain().Bytes()), ToHex(FromHex(kGoldenPlaintextHex)));

  PendingStoreState decoded;
  ASSERT_TRUE(DecodeStoreState(FromHex(kGoldenPlaintextHex), decoded));
  platform::SecretBytes again;
  ASSERT_TRUE(EncodeStoreState(decoded, again));
  EXPECT_EQ(again, encoded);
  EXPECT_EQ(decoded.account_id, "acct-1");
  ASSERT_EQ(decoded.reports.size(), 1u);
  EXPECT_EQ(decoded.reports[0].automatic_attempts, 1u);
  EXPECT_EQ(decoded.rate_attempts, (std::vector<RateAttempt>{{1'699'999'999'000, true}}));
}

// Each case starts from the golden plaintext, which is accepted, so a refusal comes from the
// change the case makes.
TEST(StoreStateCodec, RefusesMalformedPlaintextAndKeepsTheState) {
  struct Case {
    const char* what;
    // std::function is needed here because some of the lambdas capture id, which a plain function
    // pointer cannot hold.
    std::function<void(Plain&)> change;
    bool accepted;
  };
  const std::string id = "0123abcd-0000-4000-8000-00000000002a";
  const Case cases[] = {
      {"golden", [](Plain&) {}, true},
      {"limits exactly",
       [](Plain& p) {
         // These are the largest values accepted; 129 characters and 21 attempts are refused
         // further down.
         p.account = std::string(128, 'a');
         p.terminal_code = std::string(128, 'z');
         p.rate_attempts = 20;
       },
       true},
      {"notice 2", [](Plain& p) { p.notice = 2; }, false},
      {"a trailing byte", [](Plain& p) { p.trailer = std::string(1, '\0'); }, false},
      {"upper-case id", [](Plain& p) { p.ids = {"0123ABCD-0000-4000-8000-00000000002a"}; }, false},
      {"duplicate id",
       [&](Plain& p) {
         // The count matches the two ids, so the repeated id is what is refused.
         p.reports = 2, p.ids = {id, id};
       },
       false},
      {"empty account with consent",
       [](Plain& p) { p.account = "", p.reports = 0, p.ids = {}, p.rate_attempts = 0; }, false},
      {"account of 129", [](Plain& p) { p.account = std::string(129, 'a'); }, false},
      {"report id of 37", [&](Plain& p) { p.ids = {id + "0"}; }, false},
      {"body of 2097153", [](Plain& p) { p.body = std::string(2'097'153, 'a'); }, false},
      {"terminal code of 129", [](Plain& p) { p.terminal_code = std::string(129, 'z'); }, false},
      {"11 reports",
       [](Plain& p) {
         p.reports = 11;
         p.ids.clear();
         for (int i = 0; i < 11; ++i) {
           // The ids all differ, so the case fails for the number of reports and not for a
           // duplicate.
           p.ids.push_back("0123abcd-0000-4000-8000-0000000000" + std::to_string(10 + i));
         }
       },
       false},
      {"21 rate attempts", [](Plain& p) { p.rate_attempts = 21; }, false},
      {"101 attempts", [](Plain& p) { p.attempts = 101; }, false},
      {"6 automatic attempts", [](Plain& p) { p.attempts = 6, p.automatic_attempts = 6; }, false},
      {"consent 2", [](Plain& p) { p.consent = 2; }, false},
      {"high water past 2101", [](Plain& p) { p.high_water = 4'133'980'800'001; }, false},
  };
  for (const Case& c : cases) {
    PendingStoreState state = GoldenState();
    // This marker is not in the plaintext, so it survives only if a failed decode writes nothing
    // to the caller's state.
    state.account_id = "kept";
    Plain plain;
    c.change(plain);
    EXPECT_EQ(DecodeStoreState(plain.Bytes(), state), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(state.account_id, "kept") << c.what;
    }
  }
  PendingStoreState state;
  EXPECT_FALSE(DecodeStoreState({}, state));
  const std::vector<uint8_t> golden = FromHex(kGoldenPlaintextHex);
  // Cutting the last byte leaves the final number incomplete, which must be refused and not read
  // past the end.
  EXPECT_FALSE(DecodeStoreState(std::span(golden).first(golden.size() - 1), state));
}

TEST(StoreStateCodec, EncodingRefusesInvalidOrOversizedStates) {
  PendingStoreState invalid = GoldenState();
  invalid.reports[0].terminal_code = "Bad";
  // The buffer starts with old bytes to show that a failed encode empties it, so a caller cannot
  // take them for a result.
  platform::SecretBytes out{1, 2, 3};
  EXPECT_FALSE(EncodeStoreState(invalid, out));
  EXPECT_TRUE(out.empty());

  // Ten bodies of exactly 2 MiB are a valid state whose plaintext is over the limit.
  PendingStoreState full = GoldenState();
  full.reports.clear();
  for (int i = 0; i < 10; ++i) {
    PendingReport report;
    report.report_id = "0123abcd-0000-4000-8000-0000000000" + std::to_string(10 + i);
    // The bodies alone come to 10 x 2,097,152 = 20,971,520 bytes. IsValid does not look at this
    // total, so the encoder has to check the size itself.
    report.body.assign(kMaxReportBodyBytes, 'a');
    report.created_at = 1'700'000'000'000;
    report.expires_at = 1'700'000'000'001;
    full.reports.push_back(std::move(report));
  }
  EXPECT_TRUE(full.IsValid());
  EXPECT_FALSE(EncodeStoreState(full, out));
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
