// A random source for tests that draws through a callback; a false answer is the generator
// failing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "app/runtime/failure.h"
#include "app/runtime/random_source.h"

namespace kivovpn::app::testing {

class CallbackRandomSource final : public RandomSource {
 public:
  explicit CallbackRandomSource(std::function<bool(std::span<uint8_t>)> draw)
      : draw_(std::move(draw)) {}

  void Fill(std::span<uint8_t> out) override {
    if (!draw_(out)) throw StateError("The test's random source failed.");
  }

 private:
  std::function<bool(std::span<uint8_t>)> draw_;
};

}  // namespace kivovpn::app::testing
