#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/testing/freed_memory_probe.h"

namespace kivovpn::codec {
namespace {

// Short enough for a string's inline buffer; the long one lives on the heap.
constexpr std::string_view kShort = "Qz8!sEcR";
constexpr std::string_view kLong = "Qz8!sEcR-a-private-key-in-a-profile";

std::span<const uint8_t> Pattern() {
  return {reinterpret_cast<const uint8_t*>(kShort.data()), kShort.size()};
}

void Escape(const void* pointer) { asm volatile("" : : "r"(pointer) : "memory"); }

// Values moved into a growing list: what a move leaves in a short string's inline buffer is found
// by the probe in a standard container, and must not be found among typed values.
TEST(TypedValueWipe, TheProbeSeesWhatMovedShortStringsLeave) {
  const platform::FreedMemoryProbe probe(Pattern());
  {
    std::vector<std::string> plain;
    for (int i = 0; i < 9; ++i) plain.emplace_back(kShort);
    Escape(plain.data());
  }
  EXPECT_GT(probe.blocks_with_pattern(), 0u);
}

TEST(TypedValueWipe, NoFreedBlockHoldsAStringOrByteArray) {
  const std::vector<uint8_t> bytes(Pattern().begin(), Pattern().end());
  const struct {
    const char* what;
    void (*act)(const std::vector<uint8_t>& bytes);
  } kCases[] = {
      {"long string", [](const std::vector<uint8_t>&) { Escape(TypedValue(kLong).AsString()); }},
      {"byte array",
       [](const std::vector<uint8_t>& b) {
         Escape(TypedValue(std::vector<uint8_t>(b)).AsByteArray());
       }},
      {"moved into a growing list",
       [](const std::vector<uint8_t>&) {
         TypedValueList list;
         for (int i = 0; i < 9; ++i) list.emplace_back(std::string(kShort));
         Escape(list.data());
       }},
      {"map keys and values",
       [](const std::vector<uint8_t>& b) {
         TypedValueMap map;
         map.emplace(TypedValue(kShort), TypedValue(std::vector<uint8_t>(b)));
         map.emplace(TypedValue("key"), TypedValue(kLong));
         TypedValue copy(map);
         Escape(copy.AsMap());
       }},
      {"assigned over",
       [](const std::vector<uint8_t>&) {
         TypedValue value(kLong);
         value = TypedValue(int32_t{1});
         TypedValue other(kShort);
         other = TypedValue(kLong);
         other = value;
         Escape(&other);
       }},
  };
  for (const auto& c : kCases) {
    const platform::FreedMemoryProbe probe(Pattern());
    c.act(bytes);
    EXPECT_EQ(probe.blocks_with_pattern(), 0u) << c.what;
  }
}

// A decoded request holds its arguments only in typed values; the body is the caller's to wipe.
TEST(TypedValueWipe, ADecodedCallLeavesNothingWhenItGoes) {
  TypedValueMap arguments;
  arguments.emplace(TypedValue("privateKey"), TypedValue(kLong));
  arguments.emplace(TypedValue("pin"), TypedValue(kShort));
  arguments.emplace(TypedValue("blob"), TypedValue(std::vector<uint8_t>(Pattern().begin(),
                                                                           Pattern().end())));
  std::vector<uint8_t> body =
      MethodCallCodec().EncodeMethodCall("wireguard.connect", TypedValue(std::move(arguments)));
  {
    const platform::FreedMemoryProbe probe(Pattern());
    {
      const std::optional<MethodCall> call = MethodCallCodec().DecodeMethodCall(body);
      ASSERT_TRUE(call);
      Escape(&call->arguments);
    }
    EXPECT_EQ(probe.blocks_with_pattern(), 0u);
  }
  platform::WipeAndClear(body);
}

}  // namespace
}  // namespace kivovpn::codec
