/*
 * Checks the value type without any encoding: its total order, its use as a map key, its
 * accessors, and copying and moving. Equality and map lookup both rest on that order, so the order
 * test supports what the other tests compare.
 */
#include "windows/runner/common/codec/typed_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kivovpn::codec {
namespace {

// Map keys sort by kind first, then by value; strings compare as unsigned bytes.
TEST(TypedValue, MapKeysFollowKindThenValueOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Kind outranks value, so int32 2 comes before int64 -5, and the float32 array comes after the
  // maps. Maps compare entry by entry, the key before the value, so {a: 2} precedes {b: null}.
  const std::vector<TypedValue> sorted = {
      TypedValue(),
      false,
      true,
      int32_t{-1},
      int32_t{2},
      int64_t{-5},
      -1.0,
      -0.0,
      0.0,
      nan,
      "",
      "a",
      "ab",
      "b",
      "\xc3\xa9",  // a byte above 0x7f sorts after ASCII
      std::vector<uint8_t>{1},
      std::vector<uint8_t>{1, 0},
      std::vector<int32_t>{},
      std::vector<int64_t>{3},
      std::vector<double>{1.0},
      TypedValueList{int32_t{1}},
      TypedValueList{int32_t{1}, TypedValue()},
      TypedValueMap{{"a", int32_t{1}}},
      TypedValueMap{{"a", int32_t{2}}},
      TypedValueMap{{"b", TypedValue()}},
      std::vector<float>{},
  };
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << i;
    EXPECT_GT(sorted[i + 1], sorted[i]) << i;
  }
  TypedValueMap map;
  // Inserting from the back means the final order can come only from the comparison. An equal size
  // shows that no two values counted as the same key, and keeps the index below within `sorted`.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) map.emplace(*it, TypedValue());
  ASSERT_EQ(map.size(), sorted.size());
  size_t i = 0;
  for (const auto& [key, value] : map) EXPECT_EQ(key, sorted[i++]);
}

TEST(TypedValue, InsertKeepsTheFirstValueAndFindUsesStringKeys) {
  TypedValueMap map;
  map.emplace("k", int32_t{1});
  map.insert({"k", int32_t{2}});
  map.emplace(int32_t{7}, "int key");
  EXPECT_EQ(*Find(map, "k"), TypedValue(int32_t{1}));
  EXPECT_EQ(Find(map, "missing"), nullptr);
  // "int key" is a stored value, not a key. The int32 key 7 also makes the search compare text
  // with a key of another kind.
  EXPECT_EQ(Find(map, "int key"), nullptr);
  map.insert_or_assign(TypedValue("k"), TypedValue(int32_t{3}));
  EXPECT_EQ(*Find(map, "k"), TypedValue(int32_t{3}));
}

// Widening goes one way: an int32 answers AsInt64, but an int64 does not answer AsInt32.
TEST(TypedValue, AccessorsAnswerOnlyForTheirKind) {
  const TypedValue small(int32_t{-4});
  EXPECT_EQ(small.AsInt32(), -4);
  EXPECT_EQ(small.AsInt64(), -4);  // widened
  EXPECT_FALSE(small.AsBool());
  EXPECT_EQ(small.AsString(), nullptr);

  const TypedValue big(int64_t{1} << 40);
  EXPECT_FALSE(big.AsInt32());
  EXPECT_EQ(big.AsInt64(), int64_t{1} << 40);

  // Comparing with false tells a stored false from an empty optional; EXPECT_FALSE on the optional
  // passes only for the empty one.
  EXPECT_EQ(TypedValue(false).AsBool(), false);
  EXPECT_FALSE(TypedValue().AsBool());
  EXPECT_EQ(*TypedValue("s").AsString(), "s");
  EXPECT_EQ(TypedValue("s").AsMap(), nullptr);
  EXPECT_EQ(TypedValue(TypedValueList{}).AsMap(), nullptr);
  EXPECT_NE(TypedValue(TypedValueMap{}).AsMap(), nullptr);
}

// Copies are deep, and a moved-from list or map reads as empty instead of dangling.
TEST(TypedValue, ValueSemantics) {
  TypedValue original(TypedValueList{"a", TypedValueMap{{"k", true}}});
  TypedValue copy = original;
  EXPECT_EQ(copy, original);
  // Different addresses show that the copy has a list of its own.
  EXPECT_NE(copy.AsList(), original.AsList());

  TypedValue moved = std::move(original);
  EXPECT_EQ(moved, copy);
  // Must hold before the next line follows the pointer: AsList answers null for any other kind.
  ASSERT_TRUE(original.IsList());  // NOLINT(bugprone-use-after-move): the state is specified
  EXPECT_TRUE(original.AsList()->empty());

  copy = TypedValue(int32_t{1});
  EXPECT_NE(copy, moved);
}

}  // namespace
}  // namespace kivovpn::codec
