/*
 * Checks the wire form of typed values in both directions: values are written and compared with
 * hand-written hex, the same bytes are read back, and damaged bytes are read for their faults.
 * Encode and Decode wrap the serializer so that a test can place a value at a chosen offset, on
 * which the padding depends. Besides the value, the read tests check where the position ends and
 * what the diagnostics counted, since a reader could return the right value and still stop at the
 * wrong byte.
 */
#include "windows/runner/common/codec/typed_value_serializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "windows/runner/common/testing/hex.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::codec {
namespace {

using testing::FromHex;
using testing::ToHex;

// The filler is 0xaa rather than zero, so it cannot be mistaken for padding. The result still
// contains it: callers subtract `offset` to get the size of the value alone.
std::vector<uint8_t> Encode(const TypedValue& value, size_t offset = 0) {
  std::vector<uint8_t> out(offset, 0xaa);
  TypedValueSerializer().WriteValue(out, value);
  return out;
}

// What one read yields: the value, the position where reading stopped, and the faults met on the
// way.
struct Decoded {
  TypedValue value;
  size_t position;
  ReadDiagnostics diagnostics;
};

// ReadValue moves `d.position` forward itself. A start position equal to the offset given to
// Encode makes reader and writer count padding from the same first byte.
Decoded Decode(const std::vector<uint8_t>& bytes, size_t position = 0) {
  Decoded d;
  d.position = position;
  d.value = TypedValueSerializer().ReadValue(bytes, d.position, &d.diagnostics);
  return d;
}

// The wire form of every kind, byte for byte, both ways. `offset` bytes (aa) precede the value,
// standing for the start of the body, since padding is counted from there.
TEST(TypedValueSerializer, GoldenEncodings) {
  // `hex` includes the offset bytes. For the float64 at 0 the tag takes byte 0 and seven zeros
  // fill up to byte 8; at 7 the tag takes byte 7, so the number starts at 8 with no padding.
  struct Case {
    std::string name;
    TypedValue value;
    size_t offset;
    std::string_view hex;
  };
  // Array padding comes after the count. The int32 array at 0 has its tag and count in bytes 0 and
  // 1, so two zeros lead to byte 4; at offset 2 the elements already start at 4.
  const Case cases[] = {
      {"null", TypedValue(), 0, "00"},
      {"true", TypedValue(true), 0, "01"},
      {"false", TypedValue(false), 0, "02"},
      {"int32", TypedValue(int32_t{-2}), 0, "03 feffffff"},
      {"int64", TypedValue(int64_t{0x0102030405060708}), 0, "04 0807060504030201"},
      {"float64 at 0", TypedValue(1.0), 0, "06 00000000000000 000000000000f03f"},
      {"float64 at 7", TypedValue(1.0), 7, "aaaaaaaaaaaaaa 06 000000000000f03f"},
      {"string", TypedValue("broker.shutdown"), 0, "07 0f 62726f6b65722e73687574646f776e"},
      {"empty string", TypedValue(""), 0, "07 00"},
      {"byte array", TypedValue(std::vector<uint8_t>{1, 2}), 0, "08 02 0102"},
      {"int32 array", TypedValue(std::vector<int32_t>{1}), 0, "09 01 0000 01000000"},
      {"int32 array at 2", TypedValue(std::vector<int32_t>{1}), 2, "aaaa 09 01 01000000"},
      {"empty int64 array", TypedValue(std::vector<int64_t>{}), 0, "0a 00 000000000000"},
      {"int64 array", TypedValue(std::vector<int64_t>{-1}), 0, "0a 01 000000000000 ffffffffffffffff"},
      {"float64 array", TypedValue(std::vector<double>{2.0}), 0, "0b 01 000000000000 0000000000000040"},
      {"float32 array", TypedValue(std::vector<float>{1.0f}), 0, "0e 01 0000 0000803f"},
      {"list", TypedValue(TypedValueList{TypedValue(), "a"}), 0, "0c 02 00 07 01 61"},
      // An empty typed array inside a list still pads, here up to offset 8.
      {"empty float64 array in a list",
       TypedValue(TypedValueList{true, std::vector<double>{}, int32_t{7}}), 0,
       "0c 03 01 0b 00 000000 03 07000000"},
      {"map written in key order", TypedValue(TypedValueMap{{"b", int32_t{1}}, {"a", int32_t{2}}}),
       0, "0d 02 07 01 61 03 02000000 07 01 62 03 01000000"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> expected = FromHex(c.hex);
    EXPECT_EQ(ToHex(Encode(c.value, c.offset)), ToHex(expected)) << c.name;
    // The size depends on the offset but does not include it: the float64 takes 16 bytes at offset
    // 0 and 9 at offset 7.
    EXPECT_EQ(TypedValueSerializer().EncodedSize(c.value, c.offset), expected.size() - c.offset)
        << c.name;
    const Decoded d = Decode(expected, c.offset);
    EXPECT_EQ(d.value, c.value) << c.name;
    EXPECT_EQ(d.position, expected.size()) << c.name;
    EXPECT_EQ(d.diagnostics.faults(), 0u) << c.name;
  }
}

// The writer picks the shortest size form; the reader takes any form for any size.
TEST(TypedValueSerializer, SizeForms) {
  // `prefix` is the tag followed by the size, without the text itself.
  struct Case {
    size_t length;
    std::string_view prefix;
  };
  // A single byte holds sizes up to 253, because fe and ff announce a two-byte and a four-byte
  // little-endian size. 70000 is 0x11170, hence 70 11 01 00.
  constexpr Case kCases[] = {
      {253, "07 fd"}, {254, "07 fe fe 00"}, {65535, "07 fe ff ff"},
      {65536, "07 ff 00 00 01 00"}, {70000, "07 ff 70 11 01 00"},
  };
  for (const Case& c : kCases) {
    const TypedValue value(std::string(c.length, 'z'));
    const std::vector<uint8_t> bytes = Encode(value);
    const std::vector<uint8_t> prefix = FromHex(c.prefix);
    // This must stop the test on failure: std::equal below reads as many bytes as the prefix has,
    // whatever the length of `bytes`.
    ASSERT_EQ(bytes.size(), prefix.size() + c.length) << c.length;
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin())) << ToHex(bytes).substr(0, 20);
    EXPECT_EQ(Decode(bytes).value, value) << c.length;
  }
  // Size 1 in the two-byte and the four-byte form, then the string tag 05, which the writer does
  // not use in these tests.
  for (std::string_view hex : {"07 fe 0100 61", "07 ff 01000000 61", "05 01 61"}) {
    const Decoded d = Decode(FromHex(hex));
    EXPECT_EQ(d.value, TypedValue("a")) << hex;
    EXPECT_EQ(d.diagnostics.faults(), 0u) << hex;
  }
}

// Offsets 0 to 7 give every remainder modulo 8, the widest alignment used. Comparing with == is
// enough even for the awkward numbers: typed values order floats totally, so a NaN equals itself
// and a lost sign on -0.0 shows as a difference.
TEST(TypedValueSerializer, EveryKindRoundTripsAtEveryAlignment) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The float array sits behind entries of varying length, so its padding depends on all that was
  // written before it. The string with a zero byte needs its length of 3, or it would end at that
  // zero.
  TypedValueMap nested{{"list", TypedValueList{int64_t{-5}, std::vector<float>{-0.0f, 3.5f}}},
                       {int32_t{4}, TypedValueMap{{"", TypedValue()}}},
                       {std::vector<uint8_t>{0, 255}, std::string("\xff\x00x", 3)}};
  // The 300-byte array needs the two-byte size form, and the empty arrays still carry padding.
  const TypedValue values[] = {
      TypedValue(),
      TypedValue(false),
      TypedValue(std::numeric_limits<int32_t>::min()),
      TypedValue(std::numeric_limits<int64_t>::max()),
      TypedValue(-0.0),
      TypedValue(nan),
      TypedValue(std::string("a\0b", 3)),
      TypedValue(std::vector<uint8_t>(300, 7)),
      TypedValue(std::vector<int32_t>{-1, 0, 1}),
      TypedValue(std::vector<int64_t>{std::numeric_limits<int64_t>::min()}),
      TypedValue(std::vector<double>{nan, -std::numeric_limits<double>::infinity()}),
      TypedValue(std::vector<float>{}),
      TypedValue(TypedValueList{TypedValue(), 1.5, std::vector<double>{}, "x"}),
      TypedValue(nested),
  };
  for (size_t offset = 0; offset < 8; ++offset) {
    for (const TypedValue& value : values) {
      const std::vector<uint8_t> bytes = Encode(value, offset);
      EXPECT_EQ(TypedValueSerializer().EncodedSize(value, offset), bytes.size() - offset);
      const Decoded d = Decode(bytes, offset);
      EXPECT_EQ(d.value, value) << "offset " << offset << ": " << ToHex(bytes);
      EXPECT_EQ(d.position, bytes.size());
      EXPECT_EQ(d.diagnostics.faults(), 0u);
    }
  }
}

// Damaged input never reads outside the buffer, allocates or loops by a declared size, and
// says what it met. Where reading cannot go on, it ends at the end of the buffer.
TEST(TypedValueSerializer, DamagedInputReadsSafely) {
  // `faults` names just the counters expected to be non-zero.
  struct Case {
    std::string name;
    std::string_view hex;
    TypedValue expected;
    ReadDiagnostics faults;
    size_t end;  // expected position; npos = end of the buffer
  };
  constexpr size_t kEnd = std::string::npos;
  // A declared size is held against the bytes left. The map claims 2 entries, at least 4 bytes,
  // with 3 remaining; the int64 array claims 65535 elements, 524280 bytes, with 8 present. An
  // unknown tag reads as null and reading goes on after it, so the list case still gets its `true`
  // and ends at 4.
  const Case cases[] = {
      {"empty body", "", TypedValue(), {.truncated = 1}, kEnd},
      {"int32 cut short", "03 0102", TypedValue(int32_t{0}), {.truncated = 1}, kEnd},
      {"float64 without room for padding", "06 00", TypedValue(0.0), {.truncated = 1}, kEnd},
      {"size cut short", "07 fe 01", TypedValue(""), {.truncated = 1}, kEnd},
      {"string longer than the body", "07 05 6162", TypedValue(""), {.oversized = 1}, kEnd},
      {"4 GiB string in 20 bytes", "07 ff ffffffff 000102030405060708090a0b0c0d",
       TypedValue(""), {.oversized = 1}, kEnd},
      {"list of 4 billion", "0c ff 00286bee 00 00 00", TypedValue(TypedValueList{}),
       {.oversized = 1}, kEnd},
      {"map with more entries than pairs of bytes", "0d 02 00 00 00", TypedValue(TypedValueMap{}),
       {.oversized = 1}, kEnd},
      {"int64 array of 65535 elements in 8 bytes", "0a fe ffff 00000000 0000000000000000",
       TypedValue(std::vector<int64_t>{}), {.oversized = 1}, kEnd},
      {"array padding past the end", "0a 01", TypedValue(std::vector<int64_t>{}),
       {.truncated = 1}, kEnd},
      {"unknown tag", "0f 00", TypedValue(), {.unknown_tags = 1}, 1},
      {"unknown tag in a list", "0c 02 ff 01", TypedValue(TypedValueList{TypedValue(), true}),
       {.unknown_tags = 1}, 4},
      // A cut-short element ends the list there; later elements are not made up.
      {"list cut short", "0c 03 03 01000000 04 01",
       TypedValue(TypedValueList{int32_t{1}, int64_t{0}}), {.truncated = 1}, kEnd},
      {"duplicate map key keeps the first", "0d 02 07 01 61 01 07 01 61 02",
       TypedValue(TypedValueMap{{"a", true}}), {}, 10},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    const Decoded d = Decode(bytes);
    EXPECT_EQ(d.value, c.expected) << c.name;
    EXPECT_EQ(d.position, c.end == kEnd ? bytes.size() : c.end) << c.name;
    // Each counter is compared separately, so a fault recorded under the wrong kind fails too.
    EXPECT_EQ(d.diagnostics.truncated, c.faults.truncated) << c.name;
    EXPECT_EQ(d.diagnostics.oversized, c.faults.oversized) << c.name;
    EXPECT_EQ(d.diagnostics.unknown_tags, c.faults.unknown_tags) << c.name;
    EXPECT_EQ(d.diagnostics.too_deep, 0u) << c.name;
  }
}

// The position is brought back from 100 to the buffer's size, 5, so subtracting it from the size
// afterwards cannot wrap below zero.
TEST(TypedValueSerializer, PositionPastTheEndReadsNull) {
  const std::vector<uint8_t> bytes = FromHex("03 01000000");
  const Decoded d = Decode(bytes, 100);
  EXPECT_TRUE(d.value.IsNull());
  EXPECT_EQ(d.position, bytes.size());
  EXPECT_EQ(d.diagnostics.truncated, 1u);
}

// Builds from the inside out: 0 levels give the bare 9, and 2 give [[9]]. Each new list copies the
// current value before the assignment replaces it.
TypedValue NestedLists(size_t levels) {
  TypedValue value(int32_t{9});
  for (size_t i = 0; i < levels; ++i) value = TypedValue(TypedValueList{value});
  return value;
}

// A body of nested lists must not overflow the stack: nesting beyond the limit reads as null.
TEST(TypedValueSerializer, NestingIsBounded) {
  const Decoded at_limit = Decode(Encode(NestedLists(kMaxNestingDepth)));
  EXPECT_EQ(at_limit.value, NestedLists(kMaxNestingDepth));
  EXPECT_EQ(at_limit.diagnostics.faults(), 0u);

  // With one level too many, the innermost list becomes null instead of [9], so what remains is
  // null inside kMaxNestingDepth lists. The position goes to the end of the buffer.
  const std::vector<uint8_t> deeper = Encode(NestedLists(kMaxNestingDepth + 1));
  const Decoded cut = Decode(deeper);
  TypedValue expected;
  for (size_t i = 0; i < kMaxNestingDepth; ++i) expected = TypedValue(TypedValueList{expected});
  EXPECT_EQ(cut.value, expected);
  EXPECT_EQ(cut.diagnostics.too_deep, 1u);
  EXPECT_EQ(cut.position, deeper.size());

  // Each three bytes open a map of one entry with a null key, whose value is the next map: 500000
  // levels in 1.5 MB. Reading stops at the first level beyond the limit, so too_deep is 1 and not
  // one per level.
  std::vector<uint8_t> hostile;
  for (int i = 0; i < 500000; ++i) hostile.insert(hostile.end(), {0x0d, 0x01, 0x00});
  const Decoded maps = Decode(hostile);
  EXPECT_TRUE(maps.value.IsMap());
  EXPECT_EQ(maps.diagnostics.too_deep, 1u);
  EXPECT_EQ(maps.position, hostile.size());
}

}  // namespace
}  // namespace kivovpn::codec
