// A random source for tests that yields one chosen byte over and over: 0x00 draws RandomUnit 0,
// 0xff draws the largest value below 1, and a report id comes out fixed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "app/runtime/random_source.h"

namespace kivovpn::app::testing {

class RepeatedByteRandomSource final : public RandomSource {
 public:
  explicit RepeatedByteRandomSource(uint8_t byte) : byte_(byte) {}

  void set_byte(uint8_t byte) { byte_ = byte; }
  int draws() const { return draws_; }

  void Fill(std::span<uint8_t> out) override {
    ++draws_;
    std::fill(out.begin(), out.end(), byte_);
  }

 private:
  uint8_t byte_;
  int draws_ = 0;
};

}  // namespace kivovpn::app::testing
