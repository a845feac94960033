// The module's one source of unpredictable values: the browser sign-in's secrets, report ids and
// the delivery's back-off jitter draw from it. Injectable, so a test can pin the draws; the real
// one is the system's secure generator.
#pragma once

#include <cstdint>
#include <span>

namespace kivovpn::app {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with uniform random bytes. Throws StateError when the generator fails.
  virtual void Fill(std::span<uint8_t> out) = 0;
};

// The process's secure generator; stateless, so any thread may use it.
RandomSource& SecureRandomSource();

// A uniform value in [0, 1): 53 random bits divided by 2^53, so every value is exact in a double.
double RandomUnit(RandomSource& source);

}  // namespace kivovpn::app
