/*
 * Checks the two gates a reply body passes before its members are read: well-formed UTF-8, then
 * JSON of limited depth whose top level is an object. FormatError stands for text that cannot be
 * accepted as JSON, TypeError for valid JSON of the wrong kind.
 */
#include "app/account/api_reply_body.h"

#include <gtest/gtest.h>

#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

TEST(RequireUtf8Text, RefusesEveryIllFormedSequence) {
  // The accepted non-ASCII text holds sequences of two, three and four bytes. Empty text passes
  // here, though it fails later as JSON.
  const struct {
    std::string bytes;
    bool accepted;
  } kCases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong slash
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // cut short
      {"\x80", false},              // stray continuation
      {"\xff", false},
  };
  for (const auto& c : kCases) {
    if (c.accepted) {
      EXPECT_NO_THROW(RequireUtf8Text(c.bytes)) << c.bytes;
    } else {
      EXPECT_THROW(RequireUtf8Text(c.bytes), FormatError) << c.bytes;
    }
  }
}

// Nested(3) gives "[[[]]]", three levels deep.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadReplyJsonObject, ObjectsOnlyAndNoDeeperThanThirtyTwo) {
  // The object is a level itself: 1 + 31 makes 32, the deepest accepted, and 1 + 32 makes 33.
  std::string object_32 = R"({"a":)" + Nested(31) + "}";
  std::string object_33 = R"({"a":)" + Nested(32) + "}";
  EXPECT_NO_THROW(ReadReplyJsonObject(object_32));
  EXPECT_THROW(ReadReplyJsonObject(object_33), FormatError);
  EXPECT_NO_THROW(ParseReplyJson(Nested(32)));
  EXPECT_THROW(ParseReplyJson(Nested(33)), FormatError);
  // A whole body's worth of brackets is refused, not walked.
  EXPECT_THROW(ParseReplyJson(std::string(kMaxReplyBodyBytes, '[')), FormatError);
  EXPECT_THROW(ReadReplyJsonObject("[]"), TypeError);
  EXPECT_THROW(ReadReplyJsonObject("\"text\""), TypeError);
  EXPECT_THROW(ReadReplyJsonObject("{"), FormatError);
  EXPECT_THROW(ReadReplyJsonObject(""), FormatError);
  EXPECT_THROW(ReadReplyJsonObject("{\"a\":\"\xff\"}"), FormatError);
  // 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour, so integers
  // must be kept as integers. Key "b" comes first because members keep the order of the text.
  const Json read = ReadReplyJsonObject(R"({"b":2,"a":2.0,"big":9007199254740993})");
  EXPECT_TRUE(read["b"].is_number_integer());
  EXPECT_TRUE(read["a"].is_number_float());
  EXPECT_EQ(read["big"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(read.begin().key(), "b");
}

}  // namespace
}  // namespace kivovpn::app
