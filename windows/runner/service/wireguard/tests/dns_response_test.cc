// The reply reader against hand-written names and messages built field by field: every header
// check, the answer records, the CNAME chain and the usable-address table.
#include "windows/runner/service/wireguard/dns_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/common/testing/hex.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/wireguard/dns_query.h"
#include "windows/runner/service/wireguard/testing/dns_message_builder.h"

namespace kivovpn::wireguard {
namespace {

using kivovpn::testing::FromHex;
using platform::IpAddress;

// Tests the DNS reply reader from the bottom up: names are decoded from hex, whole replies come
// from DnsMessageBuilder, and the address filter is checked on single addresses. Reply() gives a
// reply to the question that kId and kName stand for, and a table row changes the field it is
// about, so the outcome hangs on that change. The table loop passes the same id and name to
// ParseDnsResponse, then compares the result code, the addresses as text and the CNAME target.
// ParseDnsResponse appends to the list it is given, and the later tests use that to join several
// replies.
constexpr char kName[] = "api.example.net";
// Rows about a wrong id move away from this value: kId + 1 gives 0x4243, and the truncated reply
// with a bad id uses 1.
constexpr uint16_t kId = 0x4242;

// The parse result is dereferenced unchecked, so the text has to be a valid address literal.
IpAddress Ip(std::string_view text) { return *platform::ParseIpAddress(text); }

// Keeps the order of the input, so the comparisons check the order of the addresses as well as
// their values, and a failure prints readable text.
std::vector<std::string> Texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(platform::FormatIpAddress(a));
  return out;
}

// A successful read moves the offset past the name as it is stored at the start position, not past
// whatever a pointer led to. A refused read leaves the offset where it was.
TEST(ReadDnsName, ReadsLabelsAndBackwardPointersAndRefusesTheRest) {
  struct Case {
    const char* hex;
    // A start above zero leaves room in front of the name for the bytes its pointers refer to.
    size_t start;
    bool ok;
    const char* name;
    size_t end;  // the offset after the call, when it succeeds
  };
  // The end offsets follow from the bytes: 03617069 takes 4, 076578616d706c65 takes 8, 036e6574
  // takes 4 and the zero 1, which makes 17. In the pointer-to-pointer row the read starts at 11,
  // jumps to 5 for "www", then to 0 for "api", and still ends at 13, two bytes after its start.
  const Case cases[] = {
      {"03617069 076578616d706c65 036e6574 00", 0, true, "api.example.net", 17},
      {"03415049 00", 0, true, "api", 5},     // lower-cased
      {"045f646e73 00", 0, true, "_dns", 6},  // underscore is read
      {"03612d62 00", 0, true, "a-b", 5},
      {"03612062 00", 0, false, "", 0},  // space
      {"03612e62 00", 0, false, "", 0},  // a dot inside a label
      {"03618062 00", 0, false, "", 0},  // a byte above 127
      {"00", 0, false, "", 0},           // the root name
      {"40"
       "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "616161616161616161616161616161616161616161616161"
       "00",
       0, false, "", 0},              // 64
      {"bf 00", 0, false, "", 0},     // length byte 191
      {"036170", 0, false, "", 0},    // label cut short
      {"03617069", 0, false, "", 0},  // no terminator
      {"", 0, false, "", 0},
      {"03617069 00 03777777 c000", 5, true, "www.api", 11},        // past the first pointer only
      {"03617069 00 c000", 5, true, "api", 7},                      // a name that is one pointer
      {"03617069 00 03777777 c000 c005", 11, true, "www.api", 13},  // pointer to a pointer
      {"03617069 00 03777777 c005", 5, false, "", 0},               // a label that points to itself
      {"c002 03617069 00", 0, false, "", 0},                        // forward pointer
      {"0000 c002", 2, false, "", 0},                               // pointer to itself
      {"0000 c004 c002", 4, false, "", 0},                          // two pointers at each other
      {"03617069 00 c0", 5, false, "", 0},                          // pointer cut short
      {"03617069 00 c100", 5, false, "", 0},                        // 14 bits: 0x100 is forward
  };
  for (const auto& c : cases) {
    const auto message = FromHex(c.hex);
    size_t offset = c.start;
    std::string name;
    EXPECT_EQ(ReadDnsName(message, offset, name), c.ok) << c.hex;
    // Checked in both outcomes, since a caller that goes on after a refusal must find its offset
    // unchanged.
    EXPECT_EQ(offset, c.ok ? c.end : c.start) << c.hex;
    // The name is compared on success only; what a refused read leaves in it is not fixed here.
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.hex;
    }
  }
}

// Two separate limits: the length of the decoded name and the number of labels and pointers
// followed. The second is needed because a long chain of pointers adds no characters and would
// pass the first.
TEST(ReadDnsName, StopsAt253CharactersAnd128Steps) {
  // Four labels: 63 + 63 + 63 + `last` characters and three dots.
  const auto long_name = [](size_t last) {
    std::vector<uint8_t> message;
    // With last = 61 the name has 63 + 63 + 63 + 61 letters and 3 dots, 253 in all; with 62 it has
    // 254 and must be refused. All four labels stay within the 63 that one label may have, so only
    // the total decides.
    for (const size_t length : {size_t{63}, size_t{63}, size_t{63}, last}) {
      message.push_back(static_cast<uint8_t>(length));
      message.insert(message.end(), length, 'a');
    }
    message.push_back(0);
    return message;
  };
  std::string name;
  size_t offset = 0;
  EXPECT_TRUE(ReadDnsName(long_name(61), offset, name));
  EXPECT_EQ(name.size(), 253u);
  // The first read left the offset at 255. The next message is 256 bytes long, so without the
  // reset the read would start on its final zero and be refused as the root name, whatever the
  // length limit does.
  offset = 0;
  EXPECT_FALSE(ReadDnsName(long_name(62), offset, name));

  // One label "a" and a chain of pointers, each to the one before: n pointers and one label.
  const auto chain = [](size_t pointers, size_t& start) {
    // The chain ends in a complete name at offset 0, and each pointer after it takes two bytes:
    // they sit at 3, 5, 7 and so on.
    std::vector<uint8_t> message = {1, 'a', 0};
    size_t previous = 0;
    for (size_t i = 0; i < pointers; ++i) {
      const size_t here = message.size();
      // The two top bits mark a pointer and the other 14 hold the target. The shift binds tighter
      // than the OR, so the high part of the offset lands in the low six bits of this byte.
      message.push_back(static_cast<uint8_t>(0xC0 | previous >> 8));
      message.push_back(static_cast<uint8_t>(previous));
      previous = here;
    }
    // Reading has to begin at the last pointer written, the only place from which the whole chain
    // is walked.
    start = previous;
    return message;
  };
  size_t start = 0;
  // 127 pointers and the label make 128 steps, the most that is accepted. The 128 pointers further
  // down make 129.
  auto message = chain(127, start);
  offset = start;
  EXPECT_TRUE(ReadDnsName(message, offset, name));
  EXPECT_EQ(name, "a");
  // Only the first pointer counts for the offset: it sits at 3 + 2 * 126 = 255, so the caller goes
  // on at 257, however far back the chain led.
  EXPECT_EQ(offset, start + 2);
  message = chain(128, start);
  offset = start;
  EXPECT_FALSE(ReadDnsName(message, offset, name));
}

// One row of the ParseDnsResponse table. The scope and the type come last and have defaults, so
// rows for public IPv4 addresses can leave them out.
struct ParseCase {
  const char* what;
  std::vector<uint8_t> response;
  DnsParseResult result;
  std::vector<std::string> addresses;
  // The name still to be asked for when the reply holds a CNAME but no usable address for it;
  // empty in the rows that give an address or fail.
  std::string cname_target;
  DnsAddressScope scope = DnsAddressScope::kPublicOnly;
  // The type the caller asked for. It is independent of the type in the reply's question, so a row
  // can make the two disagree.
  uint16_t type = kDnsTypeA;
};

DnsMessageBuilder Reply(uint16_t type = kDnsTypeA) {
  return DnsMessageBuilder::Reply(kId, kName, type);
}

// Works in both directions: a smaller size cuts the message, as for the 11 bytes that are one
// short of a DNS header, and a larger one adds zeros after the last record.
std::vector<uint8_t> Padded(std::vector<uint8_t> message, size_t size) {
  message.resize(size, 0);
  return message;
}

// The records belong to another owner, so they count towards the limit of 128 answers but give no
// address; the accepted case therefore expects an empty list.
std::vector<uint8_t> ManyAnswers(size_t count) {
  auto reply = Reply();
  for (size_t i = 0; i < count; ++i) reply.A("other.net", "1.1.1.1");
  return reply.Build();
}

// A chain of `links` CNAMEs from the name, in order, then an A record at its end.
std::vector<uint8_t> Chain(size_t links, bool forward) {
  auto reply = Reply();
  std::vector<std::pair<std::string, std::string>> records;
  std::string owner = kName;
  // Eight links give nine names, the requested one and c0 to c7; a ninth link brings in c8, the
  // tenth name.
  for (size_t i = 0; i < links; ++i) {
    const std::string target = "c" + std::to_string(i) + ".example.net";
    records.emplace_back(owner, target);
    owner = target;
  }
  // In forward order one pass over the records can follow the whole chain. Reversed, the record
  // for the next name lies before the current one, so each pass gains a single link.
  if (!forward) std::reverse(records.begin(), records.end());
  for (const auto& [from, to] : records) reply.Cname(from, to);
  // The owner is now the last target, so the address is reached only if every link was followed.
  reply.A(owner, "9.9.9.9");
  return reply.Build();
}

// The rows separate two kinds of trouble. A bad header, question or record structure fails the
// whole reply, while a sound record with another type, class, owner or address size is skipped and
// the reply still parses.
TEST(ParseDnsResponse, ChecksTheHeaderAndQuestionAndCollectsUsableAddresses) {
  using R = DnsParseResult;
  // Order matters in the truncation rows: 0x8380 has the TC bit 0x0200 set and gives kTruncated
  // without taking the address, but a wrong id comes first and gives kFailed. In the reversed
  // chain of nine links the eighth pass reaches c7, so that name is left as the target instead of
  // an error.
  const ParseCase cases[] = {
      {"one address", Reply().A(kName, "1.2.3.4").Build(), R::kParsed, {"1.2.3.4"}, ""},
      {"AAAA",
       Reply(kDnsTypeAaaa).Aaaa(kName, "2001:db8::5").Build(),
       R::kParsed,
       {"2001:db8::5"},
       "",
       DnsAddressScope::kPublicOnly,
       kDnsTypeAaaa},
      {"upper-case names",
       DnsMessageBuilder::Reply(kId, "API.Example.NET", kDnsTypeA)
           .A("Api.EXAMPLE.net", "1.2.3.4")
           .Build(),
       R::kParsed,
       {"1.2.3.4"},
       ""},
      {"wrong id", Reply().Id(kId + 1).A(kName, "1.2.3.4").Build(), R::kFailed, {}, ""},
      {"RCODE 3", Reply().Flags(0x8183).Build(), R::kFailed, {}, ""},
      {"RCODE 2", Reply().Flags(0x8182).A(kName, "1.2.3.4").Build(), R::kFailed, {}, ""},
      {"not a response", Reply().Flags(0x0180).A(kName, "1.2.3.4").Build(), R::kFailed, {}, ""},
      {"opcode 1", Reply().Flags(0x8980).A(kName, "1.2.3.4").Build(), R::kFailed, {}, ""},
      {"AA, Z, AD and CD ignored",
       Reply().Flags(0x85F0).A(kName, "1.2.3.4").Build(),
       R::kParsed,
       {"1.2.3.4"},
       ""},
      {"two questions",
       Reply().Question(kName, kDnsTypeA).A(kName, "1.2.3.4").Build(),
       R::kFailed,
       {},
       ""},
      {"no question", Reply().QuestionCount(0).Build(), R::kFailed, {}, ""},
      {"129 answers", ManyAnswers(129), R::kFailed, {}, ""},
      {"128 answers", ManyAnswers(128), R::kParsed, {}, ""},
      {"more answers counted than sent",
       Reply().A(kName, "1.2.3.4").AnswerCount(2).Build(),
       R::kFailed,
       {},
       ""},
      {"other question name",
       DnsMessageBuilder::Reply(kId, "api.example.org", kDnsTypeA).A(kName, "1.2.3.4").Build(),
       R::kFailed,
       {},
       ""},
      {"other question type", Reply(kDnsTypeAaaa).A(kName, "1.2.3.4").Build(), R::kFailed, {}, ""},
      {"question class CH",
       DnsMessageBuilder().Id(kId).Question(kName, kDnsTypeA, 3).Build(),
       R::kFailed,
       {},
       ""},
      {"truncated", Reply().Flags(0x8380).A(kName, "1.2.3.4").Build(), R::kTruncated, {}, ""},
      {"truncated but wrong id", Reply().Id(1).Flags(0x8380).Build(), R::kFailed, {}, ""},
      {"11 bytes", Padded(Reply().Build(), 11), R::kFailed, {}, ""},
      {"8192 bytes",
       Padded(Reply().A(kName, "1.2.3.4").Build(), 8192),
       R::kParsed,
       {"1.2.3.4"},
       ""},
      {"8193 bytes", Padded(Reply().A(kName, "1.2.3.4").Build(), 8193), R::kFailed, {}, ""},
      {"record cut short",
       [] {
         auto m = Reply().A(kName, "1.2.3.4").Build();
         // Takes the last byte of the address, so the record's stated data length runs past the
         // end of the message.
         m.pop_back();
         return m;
       }(),
       R::kFailed,
       {},
       ""},
      {"A of 16 bytes",
       Reply().Record(kName, kDnsTypeA, 1, std::vector<uint8_t>(16, 1)).Build(),
       R::kParsed,
       {},
       ""},
      {"AAAA in an A reply", Reply().Aaaa(kName, "2001:db8::5").Build(), R::kParsed, {}, ""},
      {"class CH", Reply().Record(kName, kDnsTypeA, 3, {1, 2, 3, 4}).Build(), R::kParsed, {}, ""},
      {"other owner", Reply().A("other.net", "1.2.3.4").Build(), R::kParsed, {}, ""},
      {"duplicates",
       Reply().A(kName, "1.2.3.4").A(kName, "1.2.3.4").A(kName, "5.6.7.8").Build(),
       R::kParsed,
       {"1.2.3.4", "5.6.7.8"},
       ""},
      {"at most 8",
       [] {
         auto r = Reply();
         // Ten different addresses, so the limit drops the last two and not the duplicate check.
         for (int i = 1; i <= 10; ++i) r.A(kName, "1.0.0." + std::to_string(i));
         return r.Build();
       }(),
       R::kParsed,
       {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.5", "1.0.0.6", "1.0.0.7", "1.0.0.8"},
       ""},
      {"chain with its address",
       Reply().Cname(kName, "edge.cdn.net").A("edge.cdn.net", "5.6.7.8").Build(),
       R::kParsed,
       {"5.6.7.8"},
       ""},
      {"only a CNAME",
       Reply().Cname(kName, "Edge.CDN.net").Build(),
       R::kParsed,
       {},
       "edge.cdn.net"},
      {"a CNAME loop",
       Reply().Cname(kName, "b.net").Cname("b.net", kName).Build(),
       R::kParsed,
       {},
       "b.net"},
      {"CNAME to an invalid name",
       Reply().Cname(kName, "_edge.cdn.net").Build(),
       R::kFailed,
       {},
       ""},
      {"CNAME of another owner", Reply().Cname("x.net", "y.net").Build(), R::kParsed, {}, ""},
      {"CNAME data longer than its name",
       Reply().Record(kName, kDnsTypeCname, 1, {1, 'b', 0, 0}).Build(),
       R::kFailed,
       {},
       ""},
      {"CNAME data shorter than its name",
       Reply().Record(kName, kDnsTypeCname, 1, {1, 'b'}).Build(),
       R::kFailed,
       {},
       ""},
      {"nine names", Chain(8, true), R::kParsed, {"9.9.9.9"}, ""},
      {"a tenth name", Chain(9, true), R::kFailed, {}, ""},
      {"eight passes", Chain(8, false), R::kParsed, {"9.9.9.9"}, ""},
      {"a ninth pass is not made", Chain(9, false), R::kParsed, {}, "c7.example.net"},
  };
  for (const auto& c : cases) {
    std::vector<IpAddress> answers;
    // The old text shows that the parser overwrites the target in every outcome: rows without a
    // target, failures included, expect it empty.
    std::string target = "stale";
    // The id and name asked for are the same in all rows; only the type and scope vary, so a
    // mismatch comes from the reply.
    EXPECT_EQ(ParseDnsResponse(c.response, kId, c.type, kName, c.scope, answers, target), c.result)
        << c.what;
    EXPECT_EQ(Texts(answers), c.addresses) << c.what;
    EXPECT_EQ(target, c.cname_target) << c.what;
  }
}

TEST(ParseDnsResponse, AppendsToTheAnswersWithoutDuplicatesUpToEight) {
  std::vector<IpAddress> answers;
  for (int i = 1; i <= 6; ++i) answers.push_back(Ip("1.0.0." + std::to_string(i)));
  const auto reply = Reply()
                         .A(kName, "1.0.0.1")
                         .A(kName, "2.0.0.1")
                         .A(kName, "2.0.0.2")
                         .A(kName, "2.0.0.3")
                         .Build();
  std::string target;
  ASSERT_EQ(
      ParseDnsResponse(reply, kId, kDnsTypeA, kName, DnsAddressScope::kPublicOnly, answers, target),
      DnsParseResult::kParsed);
  EXPECT_EQ(Texts(answers), (std::vector<std::string>{"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4",
                                                      "1.0.0.5", "1.0.0.6", "2.0.0.1", "2.0.0.2"}));
}

// The reply repeats the requested name exactly, and the wide scope would admit the address, so the
// refusal can come only from the underscore in the name. ReadDnsName itself accepts that
// character.
TEST(ParseDnsResponse, RefusesAnInvalidRequestedName) {
  const auto reply =
      DnsMessageBuilder::Reply(kId, "_x.net", kDnsTypeA).A("_x.net", "1.2.3.4").Build();
  std::vector<IpAddress> answers;
  std::string target;
  EXPECT_EQ(ParseDnsResponse(reply, kId, kDnsTypeA, "_x.net", DnsAddressScope::kAnyUnicast, answers,
                             target),
            DnsParseResult::kFailed);
  EXPECT_TRUE(answers.empty());
}

TEST(IsUsableAddress, PublicOnlyKeepsPublicAddressesAndEndpointsAnyUnicast) {
  struct Case {
    const char* address;
    bool public_only;
    bool any_unicast;
  };
  // For IPv6 only 2000 to 3fff counts as public, hence the pair 3fff::1 and 4000::1. An
  // IPv4-mapped address is not public even when the IPv4 address inside it is.
  const Case cases[] = {
      {"1.2.3.4", true, true},
      {"198.18.2.2", true, true},
      {"0.1.2.3", false, false},
      {"10.0.0.1", false, true},
      {"127.0.0.1", false, true},
      {"169.254.1.1", false, true},
      {"169.253.1.1", true, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"172.32.0.1", true, true},
      {"172.15.0.1", true, true},
      {"192.168.1.1", false, true},
      {"192.169.1.1", true, true},
      {"100.64.0.1", false, true},
      {"100.127.255.255", false, true},
      {"100.128.0.1", true, true},
      {"100.63.255.255", true, true},
      {"223.255.255.255", true, true},
      {"224.0.0.1", false, false},
      {"240.0.0.1", false, false},
      {"255.255.255.255", false, false},
      {"2001:db8::1", true, true},
      {"2a00::1", true, true},
      {"3fff::1", true, true},
      {"4000::1", false, true},
      {"1fff::1", false, true},
      {"fd00::1", false, true},
      {"fe80::1", false, true},
      {"::1", false, true},
      {"::", false, false},
      {"ff02::1", false, false},
      {"::ffff:1.2.3.4", false, true},
  };
  for (const auto& c : cases) {
    const IpAddress address = Ip(c.address);
    EXPECT_EQ(IsUsableAddress(address, DnsAddressScope::kPublicOnly), c.public_only) << c.address;
    EXPECT_EQ(IsUsableAddress(address, DnsAddressScope::kAnyUnicast), c.any_unicast) << c.address;
  }
}

TEST(ParseDnsResponse, KeepsPrivateAddressesOnlyForEndpoints) {
  const auto a = Reply()
                     .A(kName, "10.0.0.1")
                     .A(kName, "192.168.1.1")
                     .A(kName, "100.64.0.1")
                     .A(kName, "169.254.1.1")
                     .A(kName, "8.8.4.4")
                     .Build();
  const auto aaaa = Reply(kDnsTypeAaaa).Aaaa(kName, "fd12::1").Aaaa(kName, "2001:db8::9").Build();
  // Both replies go into one list for each scope, so the expected order is the IPv4 answers
  // followed by the IPv6 ones.
  for (const auto scope : {DnsAddressScope::kPublicOnly, DnsAddressScope::kAnyUnicast}) {
    std::vector<IpAddress> answers;
    std::string target;
    // A reply whose addresses are partly filtered out still counts as parsed; the scope changes
    // the list, not the result code.
    ASSERT_EQ(ParseDnsResponse(a, kId, kDnsTypeA, kName, scope, answers, target),
              DnsParseResult::kParsed);
    ASSERT_EQ(ParseDnsResponse(aaaa, kId, kDnsTypeAaaa, kName, scope, answers, target),
              DnsParseResult::kParsed);
    if (scope == DnsAddressScope::kPublicOnly) {
      EXPECT_EQ(Texts(answers), (std::vector<std::string>{"8.8.4.4", "2001:db8::9"}));
    } else {
      EXPECT_EQ(Texts(answers),
                (std::vector<std::string>{"10.0.0.1", "192.168.1.1", "100.64.0.1", "169.254.1.1",
                                          "8.8.4.4", "fd12::1", "2001:db8::9"}));
    }
  }
}

}  // namespace
}  // namespace kivovpn::wireguard
