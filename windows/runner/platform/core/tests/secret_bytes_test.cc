#include "windows/runner/platform/core/secret_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/platform/core/testing/freed_memory_probe.h"

namespace kivovpn::platform {
namespace {

constexpr std::string_view kSecret = "Qz8!sEcR-not-a-key-but-unlikely";

std::span<const uint8_t> SecretSpan() {
  return {reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size()};
}

// Keeps the compiler from dropping a buffer whose contents nobody reads.
void Escape(const void* pointer) { asm volatile("" : : "r"(pointer) : "memory"); }

// The probe finds an unwiped copy: without it, a passing test below would prove nothing.
TEST(SecretBytes, TheProbeSeesAnUnwipedBuffer) {
  const FreedMemoryProbe probe(SecretSpan().first(8));
  {
    std::vector<uint8_t> plain(SecretSpan().begin(), SecretSpan().end());
    Escape(plain.data());
  }
  EXPECT_EQ(probe.blocks_with_pattern(), 1u);
}

// Whatever frees the block, no freed block holds the secret.
TEST(SecretBytes, NoFreedBlockHoldsTheSecret) {
  const struct {
    const char* what;
    std::function<void(SecretBytes&)> act;
  } kCases[] = {
      {"destruction", [](SecretBytes&) {}},
      {"growth to a larger block", [](SecretBytes& b) { b.reserve(b.capacity() * 4); }},
      {"appending past the capacity", [](SecretBytes& b) { b.append(SecretSpan()); }},
      {"move assignment over it", [](SecretBytes& b) { b = SecretBytes(4, 1); }},
      {"copy assignment over it", [](SecretBytes& b) { b = SecretBytes(200, 1); }},
      {"a smaller resize, then destruction", [](SecretBytes& b) { b.resize(3); }},
      {"clear, then destruction", [](SecretBytes& b) { b.clear(); }},
      {"erasing, then destruction", [](SecretBytes& b) { b.erase(b.begin(), b.begin() + 4); }},
      {"insertion past the capacity",
       [](SecretBytes& b) { b.insert(b.begin(), kSecret.begin(), kSecret.end()); }},
  };
  for (const auto& c : kCases) {
    const FreedMemoryProbe probe(SecretSpan().first(8));
    {
      SecretBytes bytes(SecretSpan());
      c.act(bytes);
      Escape(bytes.data());
    }
    EXPECT_EQ(probe.blocks_with_pattern(), 0u) << c.what;
  }
}

// Dropped bytes are zeroed in place at once, not only when the block goes; the kept bytes stay.
TEST(SecretBytes, DroppedBytesReadZeroInPlace) {
  const struct {
    const char* what;
    std::function<void(SecretBytes&)> act;
    std::string kept;
  } kCases[] = {
      {"resize", [](SecretBytes& b) { b.resize(3); }, std::string(kSecret.substr(0, 3))},
      {"clear", [](SecretBytes& b) { b.clear(); }, ""},
      {"pop_back", [](SecretBytes& b) { b.pop_back(); },
       std::string(kSecret.substr(0, kSecret.size() - 1))},
      {"erase", [](SecretBytes& b) { b.erase(b.begin() + 1, b.end() - 1); },
       std::string{kSecret.front(), kSecret.back()}},
  };
  for (const auto& c : kCases) {
    SecretBytes bytes(SecretSpan());
    const uint8_t* block = bytes.data();
    const size_t capacity = bytes.capacity();
    c.act(bytes);
    ASSERT_EQ(bytes.data(), block) << c.what;
    const std::string kept(bytes.begin(), bytes.end());
    EXPECT_EQ(kept, c.kept) << c.what;
    for (size_t i = bytes.size(); i < capacity; ++i) EXPECT_EQ(block[i], 0) << c.what << " " << i;
  }
}

TEST(SecretBytes, MovingTakesTheBlockAndLeavesNone) {
  SecretBytes source(SecretSpan());
  const uint8_t* block = source.data();
  SecretBytes target(std::move(source));
  EXPECT_EQ(target.data(), block);
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.capacity(), 0u);
  SecretBytes other;
  other = std::move(target);
  EXPECT_EQ(other.data(), block);
  EXPECT_EQ(target.capacity(), 0u);
  EXPECT_EQ(std::string(other.begin(), other.end()), kSecret);
}

// Appends and insertions that fit stay in the block; growth doubles, so many small appends (a text
// built piece by piece) take linear room and time.
TEST(SecretBytes, GrowsOnlyWhenTheBlockIsFull) {
  SecretBytes bytes;
  bytes.reserve(64);
  const uint8_t* block = bytes.data();
  bytes.append(SecretSpan().first(8));
  bytes.insert(bytes.begin(), SecretSpan().begin(), SecretSpan().begin() + 8);
  bytes.resize(32);
  EXPECT_EQ(bytes.data(), block);
  EXPECT_EQ(bytes.capacity(), 64u);

  SecretBytes built;
  for (int i = 0; i < 10'000; ++i) built.append(SecretSpan().first(1));
  EXPECT_EQ(built.size(), 10'000u);
  EXPECT_LT(built.capacity(), 20'000u);
}

TEST(SecretBytes, EditsKeepTheBytesInOrder) {
  SecretBytes bytes{1, 2, 3};
  bytes.insert(bytes.begin() + 1, SecretSpan().begin(), SecretSpan().begin() + 2);
  bytes.push_back(9);
  EXPECT_EQ(bytes, (SecretBytes{1, 'Q', 'z', 2, 3, 9}));
  bytes.erase(bytes.begin(), bytes.begin() + 3);
  EXPECT_EQ(bytes, (SecretBytes{2, 3, 9}));
  bytes.resize(5, 7);
  EXPECT_EQ(bytes, (SecretBytes{2, 3, 9, 7, 7}));
  bytes.assign(2, 4);
  EXPECT_EQ(bytes, (SecretBytes{4, 4}));
}

// Strings whose type an interface fixes: the whole buffer, past the size too, is zeroed.
TEST(WipeAndClear, LeavesNoTextInTheFreedBuffer) {
  const FreedMemoryProbe probe(SecretSpan().first(8));
  {
    std::string text;
    text.reserve(2 * kSecret.size());  // on the heap, and never reallocated below
    text = kSecret;
    text.resize(2);  // the rest lies past the size
    WipeAndClear(text);
    EXPECT_TRUE(text.empty());
    Escape(text.data());
  }
  {
    std::vector<uint8_t> bytes(SecretSpan().begin(), SecretSpan().end());
    bytes.resize(1);
    WipeAndClear(bytes);
    EXPECT_TRUE(bytes.empty());
    Escape(bytes.data());
  }
  EXPECT_EQ(probe.blocks_with_pattern(), 0u);
}

}  // namespace
}  // namespace kivovpn::platform
