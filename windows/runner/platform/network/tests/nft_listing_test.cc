/*
 * Checks what is read back from nft against known texts. JSON listings become chains, rules and
 * maps; echoed batch lines become rule handles; rule expressions become one canonical string; and
 * the elements of a map become the bytes of a filter record. Each reader is given good input and
 * then broken input, and most outputs are filled beforehand so that a refusal must also be seen to
 * clear them.
 */
#include "windows/runner/platform/network/nft_listing_linux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// A hooked chain and a rule chain as nft 1.0.6 lists them ("nft -j -a list chain").
constexpr const char* kHookedChain =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", )"
    R"("json_schema_version": 1}}, {"chain": {"family": "inet", "table": "kivovpn", "name": )"
    R"("outbound", "handle": 1, "type": "filter", "hook": "output", "prio": 0, "policy": )"
    R"("accept"}}, {"rule": {"family": "inet", "table": "kivovpn", "chain": "outbound", )"
    R"("handle": 5, "comment": "permit mark", "expr": [{"match": {"op": "==", "left": {"ct": )"
    R"({"key": "direction"}}, "right": "reply"}}, {"accept": null}]}}, {"rule": {"family": )"
    R"("inet", "table": "kivovpn", "chain": "outbound", "handle": 6, "expr": [{"jump": )"
    R"({"target": "outbound_rules"}}]}}]})";

// The same, printed another way: members reordered, no spacing, unknown members and objects.
constexpr const char* kHookedChainReordered =
    R"({"nftables":[{"chain":{"policy":"accept","prio":0,"hook":"output","type":"filter",)"
    R"("handle":1,"name":"outbound","table":"kivovpn","family":"inet","dev":[]}},)"
    R"({"counter":{"name":"c"}},{"rule":{"expr":[{"match":{"right":"reply","left":{"ct":)"
    R"({"key":"direction"}},"op":"=="}},{"accept":null}],"comment":"permit mark",)"
    R"("handle":5,"chain":"outbound","table":"kivovpn","index":0}},)"
    R"({"rule":{"handle":6,"expr":[{"jump":{"target":"outbound_rules"}}],)"
    R"("chain":"outbound","table":"kivovpn"}}],"extra":true})";

// Passes the reader's error code on for the caller to assert, and checks here that a refusal
// carries a reason. The check is an EXPECT because gtest's ASSERT macros return without a value,
// which a function returning uint32_t cannot do.
uint32_t Read(std::string_view text, NftListing& listing) {
  std::string reason;
  const uint32_t error = ReadNftListing(text, listing, reason);
  if (error != kErrorSuccess) {
    EXPECT_FALSE(reason.empty()) << text;
  }
  return error;
}

TEST(ReadNftListing, ReadsChainsAndRulesHoweverTheyArePrinted) {
  for (const char* text : {kHookedChain, kHookedChainReordered}) {
    NftListing listing;
    ASSERT_EQ(Read(text, listing), kErrorSuccess) << text;
    // The size is asserted before indexing. It also shows that the metainfo and counter objects
    // are skipped, neither refused nor taken for chains.
    ASSERT_EQ(listing.chains.size(), 1u);
    const NftChain& chain = listing.chains[0];
    EXPECT_EQ(chain.family, "inet");
    EXPECT_EQ(chain.table, "kivovpn");
    EXPECT_EQ(chain.name, "outbound");
    EXPECT_EQ(chain.type, "filter");
    EXPECT_EQ(chain.hook, "output");
    EXPECT_EQ(chain.priority, 0);
    EXPECT_EQ(chain.policy, "accept");
    ASSERT_EQ(listing.rules.size(), 2u);
    EXPECT_EQ(listing.rules[0].handle, 5u);
    EXPECT_EQ(listing.rules[0].comment, "permit mark");
    // The second listing orders the match members differently, so both sides must be in canonical
    // form to compare equal. The jump expression below has one member per object and no spacing,
    // so it can be compared as plain text.
    EXPECT_EQ(listing.rules[0].expression,
              CanonicalNftExpression(
                  R"([{"match":{"op":"==","left":{"ct":{"key":"direction"}},"right":"reply"}},)"
                  R"({"accept":null}])"));
    EXPECT_EQ(listing.rules[1].handle, 6u);
    // This rule has no comment member, which reads as an empty string and not as an error.
    EXPECT_EQ(listing.rules[1].comment, "");
    EXPECT_EQ(listing.rules[1].expression, R"([{"jump":{"target":"outbound_rules"}}])");
  }
}

TEST(ReadNftListing, CommentsThatBreakTheTextFormReadExactly) {
  // Each of these split or fooled a reader of nft's text listing.
  const std::string kComments[] = {
      "a\nb",
      "x\" accept # handle 7",
      "}\n\tchain inbound {\n\t\tflags dormant # handle 18446744073709551616",
      " # handle  ",
      "KivoVPN — découverte des voisins IPv6",
  };
  for (const auto& comment : kComments) {
    std::string escaped;
    // Escapes just the characters that the comments above need for valid JSON. A new comment with
    // a backslash or another control character needs its own branch here. UTF-8 sequences pass
    // through byte by byte unchanged.
    for (char c : comment) {
      if (c == '\n') escaped += "\\n";
      else if (c == '\t') escaped += "\\t";
      else if (c == '"') escaped += "\\\"";
      else escaped += c;
    }
    const std::string text =
        R"({"nftables": [{"rule": {"family": "inet", "table": "kivovpn", "chain": "outbound_rules", )"
        R"("handle": 12, "comment": ")" + escaped + R"(", "expr": [{"drop": null}]}}]})";
    NftListing listing;
    ASSERT_EQ(Read(text, listing), kErrorSuccess) << text;
    ASSERT_EQ(listing.rules.size(), 1u);
    // Several comments hold a handle of their own, such as 7, so getting 12 shows that the number
    // came from the rule's member and not from its comment.
    EXPECT_EQ(listing.rules[0].handle, 12u);
    EXPECT_EQ(listing.rules[0].comment, comment);
  }
}

TEST(ReadNftListing, RefusesWhatIsNoListingWithAReason) {
  // The brackets balance, so the text stays well-formed JSON and only its 100 levels of nesting
  // can be the ground for refusal.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Some entries sit just past a limit: 18446744073709551616 is 2^64, one more than a uint64_t
  // holds, and 1e400 is beyond a double. The bytes c0 a2 are an overlong UTF-8 form of a quotation
  // mark. The last text holds a NUL, which survives because it is appended as a char to a
  // std::string.
  const std::string kTexts[] = {
      "",
      "table inet kivovpn {",
      // What this nft prints for a table with one flag: cut off inside the table.
      R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"table": {"family": "inet", "flags": )",
      R"({"nftables": {}})",
      R"([{"rule": {}}])",
      R"({"nftables": [1]})",
      R"({"nftables": [{"rule": {"table": "t", "chain": "c", "expr": []}}]})",
      R"({"nftables": [{"rule": {"table": "t", "chain": "c", "handle": -1, "expr": []}}]})",
      R"({"nftables": [{"rule": {"table": "t", "chain": "c", "handle": 1.5, "expr": []}}]})",
      R"({"nftables": [{"rule": {"table": "t", "chain": "c", "handle": "7", "expr": []}}]})",
      R"({"nftables": [{"rule": {"table": "t", "chain": "c", "handle": 18446744073709551616, )"
      R"("expr": []}}]})",
      R"({"nftables": [{"rule": {"table": "t", "chain": "c", "handle": 1, "expr": {}}}]})",
      R"({"nftables": [{"rule": {"table": "t", "chain": "c", "handle": 1, "comment": 5, )"
      R"("expr": []}}]})",
      R"({"nftables": [{"rule": {"table": 1, "chain": "c", "handle": 1, "expr": []}}]})",
      R"({"nftables": [{"chain": {"table": "t", "name": "c", "prio": "filter"}}]})",
      R"({"nftables": [{"chain": {"table": "t", "name": "c", "prio": 1e400}}]})",
      R"({"nftables": [{"chain": {"table": "t"}}]})",
      R"({"nftables": [{"map": {"table": "t", "name": "m", "elem": [[0]]}}]})",
      R"({"nftables": [{"map": {"table": "t", "name": "m", "elem": [[0, "1"]]}}]})",
      R"({"nftables": [{"map": {"table": "t", "name": "m", "elem": [[0, -1]]}}]})",
      R"({"nftables": [{"map": {"table": "t", "name": "m", "elem": 3}}]})",
      "{\"nftables\": [{\"rule\": {\"table\": \"t\", \"chain\": \"c\", \"handle\": 1, "
      "\"comment\": \"\xc0\xa2\", \"expr\": []}}]}",
      R"({"nftables": [{"rule": {"table": "t", "chain": "c", "handle": 1, "expr": )" + deep + "}}]}",
      std::string(R"({"nftables": [{"rule": {"table": "t", "chain": "c", "handle": 1, "expr": [)") +
          '\0' + "]}}]}",
  };
  for (const auto& text : kTexts) {
    NftListing listing;
    // A leftover rule is put in first, so the emptiness check fails if a refusal leaves old
    // content behind.
    listing.rules.emplace_back();
    EXPECT_EQ(Read(text, listing), kErrorInvalidData) << text;
    EXPECT_TRUE(listing.rules.empty() && listing.chains.empty() && listing.maps.empty()) << text;
  }
}

TEST(ReadEchoedRuleHandles, ReadsTheBatchsOwnRulesInOrderAndRefusesABrokenHandle) {
  // The trailing space ends the chain name, so neither prefix also fits a chain whose name merely
  // begins the same way.
  const std::vector<std::string> own = {"add rule inet kivovpn inbound_rules ",
                                        "add rule inet kivovpn outbound_rules "};
  // The skeleton's rules (hooked chains) are echoed too, and are not the batch's.
  constexpr const char* kEcho =
      "add table inet kivovpn\n"
      "add rule inet kivovpn inbound jump inbound_rules # handle 5\n"
      "add rule inet kivovpn outbound_rules drop comment \"a # handle 9\" # handle 12\n"
      "add rule inet kivovpn inbound_rules accept # handle 13";
  std::vector<uint64_t> handles;
  ASSERT_EQ(ReadEchoedRuleHandles(kEcho, own, handles), kErrorSuccess);
  // Handle 5 belongs to the hooked chain and 9 stands inside a quoted comment, so neither counts.
  // The order is that of the echo: 12 is first although its chain comes second in the prefixes.
  EXPECT_EQ(handles, (std::vector<uint64_t>{12, 13}));
  // The vector still holds 12 and 13 here, so an empty result shows that output is replaced, not
  // appended to.
  ASSERT_EQ(ReadEchoedRuleHandles("", own, handles), kErrorSuccess);
  EXPECT_TRUE(handles.empty());
  // In the last text the newline inside the comment splits the rule, leaving its first line
  // without a handle.
  for (const char* broken : {
           "add rule inet kivovpn inbound_rules accept",
           "add rule inet kivovpn inbound_rules accept # handle ",
           "add rule inet kivovpn inbound_rules accept # handle 12x",
           "add rule inet kivovpn inbound_rules accept # handle -1",
           "add rule inet kivovpn inbound_rules accept # handle 18446744073709551616",
           "add rule inet kivovpn inbound_rules accept comment \"a\nb\" # handle 4",
       }) {
    handles = {1};
    EXPECT_EQ(ReadEchoedRuleHandles(broken, own, handles), kErrorInvalidData) << broken;
    EXPECT_TRUE(handles.empty()) << broken;
  }
}

TEST(CanonicalNftExpression, IgnoresSpacingAndMemberOrderOnly) {
  const std::string a = CanonicalNftExpression(R"([{"match": {"op": "==", "right": 1, "left": 2}}])");
  // Bad input gives an empty string, and two failures would compare equal, so a real result is
  // required first.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, CanonicalNftExpression(R"([ {"match":{"left":2,"right":1,"op":"=="}} ])"));
  EXPECT_NE(a, CanonicalNftExpression(R"([{"match":{"left":1,"right":2,"op":"=="}}])"));
  EXPECT_EQ(CanonicalNftExpression(R"({"match": {}})"), "");
  EXPECT_EQ(CanonicalNftExpression("[1"), "");
}

// Builds a record map in which only the elements vary. Key 0 holds the length in bytes, and keys
// from 1 hold the data as 32-bit words, first byte highest.
NftMap RecordMap(std::vector<std::pair<uint64_t, uint64_t>> elements) {
  return {"kivovpn", "owner_x", "mark", "mark", std::move(elements)};
}

TEST(DecodeFilterRecord, ReadsWhatWasWrittenAndNothingElse) {
  std::vector<uint8_t> bytes;
  // Five bytes need two words: 0x61626364 gives a to d, and 0x65000000 gives e followed by three
  // zero bytes of padding.
  ASSERT_EQ(DecodeFilterRecord(RecordMap({{0, 5}, {1, 0x61626364}, {2, 0x65000000}}), bytes),
            kErrorSuccess);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  ASSERT_EQ(DecodeFilterRecord(RecordMap({{0, 0}}), bytes), kErrorSuccess);
  EXPECT_TRUE(bytes.empty());
  struct Case {
    NftMap map;
    const char* why;
  };
  // Each entry breaks a rule of the layout. 0x100000000 is 2^32, which would pass as a zero word
  // if cut to 32 bits. The last two maps hold a valid empty record, so their types alone are the
  // ground for refusal.
  const Case kRefused[] = {
      {RecordMap({}), "no count"},
      {RecordMap({{0, 1}}), "a word missing"},
      {RecordMap({{0, 1}, {1, 0x01000000}, {2, 0}}), "a word past the count"},
      {RecordMap({{0, 1}, {1, 0x01020000}}), "padding that is not zero"},
      {RecordMap({{0, 1}, {1, 0x01000000}, {1, 0x01000000}}), "a word twice"},
      {RecordMap({{0, 1025}}), "longer than a record"},
      {RecordMap({{0, 4}, {1, 0x100000000}}), "a word of more than 32 bits"},
      {{"kivovpn", "owner_x", "ipv4_addr", "mark", {{0, 0}}}, "another key type"},
      {{"kivovpn", "owner_x", "mark", "", {{0, 0}}}, "a set, not a map"},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(DecodeFilterRecord(c.map, bytes), kErrorInvalidData) << c.why;
  }
}

}  // namespace
}  // namespace kivovpn::platform
