// The typed values of channel calls written as the driver's JSON and read back: every kind keeps
// its kind and value, plain JSON stays plain, and what cannot be read is refused.
#include "app/testing/driver/typed_value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivovpn::app::driver {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

TEST(TypedValueJson, EveryKindGoesThereAndBack) {
  // The text is compared with a whole dump, so it must match to the character, key order and
  // absence of spaces included.
  struct Case {
    TypedValue value;
    const char* json;
  };
  // The int64 5 would fit an int32, so only its tag keeps the kind, and 2.0 must keep its ".0" or
  // it would be read back as an integer. The bytes 0, 255, 7 are 00 FF 07, which base64 writes as
  // AP8H.
  const Case kCases[] = {
      {TypedValue(), "null"},
      {TypedValue(true), "true"},
      {TypedValue(int32_t{-7}), "-7"},
      {TypedValue(int64_t{5}), R"({"$int64":5})"},
      {TypedValue(int64_t{1} << 40), R"({"$int64":1099511627776})"},
      {TypedValue(1.5), "1.5"},
      {TypedValue(2.0), "2.0"},
      {TypedValue(-std::numeric_limits<double>::infinity()), R"({"$float64":"-inf"})"},
      {TypedValue("text"), R"("text")"},
      {TypedValue(std::vector<uint8_t>{0, 255, 7}), R"({"$bytes":"AP8H"})"},
      {TypedValue(std::vector<uint8_t>{}), R"({"$bytes":""})"},
      {TypedValue(std::vector<int32_t>{1, -2}), R"({"$int32s":[1,-2]})"},
      {TypedValue(std::vector<int64_t>{3}), R"({"$int64s":[3]})"},
      {TypedValue(std::vector<double>{0.5}), R"({"$float64s":[0.5]})"},
      {TypedValue(std::vector<float>{0.25f}), R"({"$float32s":[0.25]})"},
      {TypedValue(TypedValueList{1, "a", TypedValue()}), R"([1,"a",null])"},
      {TypedValue(TypedValueMap{{"b", 1}, {"a", TypedValueMap{}}}), R"({"a":{},"b":1})"},
      // Keys that are not texts, and a text key that would read as a tag.
      {TypedValue(TypedValueMap{{1, "one"}}), R"({"$map":[[1,"one"]]})"},
      {TypedValue(TypedValueMap{{"$bytes", "x"}}), R"({"$map":[["$bytes","x"]]})"},
  };
  for (const Case& c : kCases) {
    const Json written = TypedValueToJson(c.value);
    // Compared as text because JSON equality takes 2 and 2.0 for the same number and would miss a
    // lost kind.
    EXPECT_EQ(written.dump(), c.json);
    EXPECT_EQ(TypedValueFromJson(written), c.value) << c.json;
  }
  // NaN is unequal to itself, so it can't go through the equality check of the table.
  const TypedValue nan = TypedValueFromJson(TypedValueToJson(TypedValue(std::nan(""))));
  // Fatal, because the next line dereferences the double.
  ASSERT_TRUE(nan.IsFloat64());
  EXPECT_TRUE(std::isnan(*nan.AsFloat64()));
}

// The inputs sit at the int32 limits: 2147483647 is the last that fits, while one more, or one
// below -2147483648, becomes an int64.
TEST(TypedValueJson, IntegersTakeTheNarrowestKind) {
  EXPECT_TRUE(TypedValueFromJson(Json::parse("2147483647")).IsInt32());
  EXPECT_TRUE(TypedValueFromJson(Json::parse("2147483648")).IsInt64());
  EXPECT_TRUE(TypedValueFromJson(Json::parse("-2147483649")).IsInt64());
}

TEST(TypedValueJson, RefusesWhatItCannotRead) {
  // These reach different refusals: an unknown tag, a wrong value type, a fraction, an element
  // beyond int32, a pair of one item, an object in place of pairs, and an untagged integer beyond
  // int64.
  for (const char* text : {
           R"({"$unknown":1})",
           R"({"$bytes":"not base64!"})",
           R"({"$bytes":5})",
           R"({"$int64":1.5})",
           R"({"$int32s":[2147483648]})",
           R"({"$float64":"large"})",
           R"({"$map":[[1]]})",
           R"({"$map":{"a":1}})",
           "18446744073709551615",
       }) {
    // The type matters: an exception of the JSON library's own, from parsing or from a mismatched
    // get, would fail the test.
    EXPECT_THROW(TypedValueFromJson(Json::parse(text)), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace kivovpn::app::driver
