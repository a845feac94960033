/*
 * Draws bytes from the platform's secure generator, with failure as an exception, and scales the
 * bytes of a given source to a double.
 */
#include "app/runtime/random_source.h"

#include <array>

#include "app/runtime/failure.h"
#include "windows/runner/platform/core/random.h"

namespace kivovpn::app {
namespace {

class SystemRandomSource final : public RandomSource {
 public:
  void Fill(std::span<uint8_t> out) override {
    if (!platform::SecureRandomBytes(out)) {
      throw StateError("The secure random generator failed.");
    }
  }
};

}  // namespace

RandomSource& SecureRandomSource() {
  static SystemRandomSource source;
  return source;
}

double RandomUnit(RandomSource& source) {
  std::array<uint8_t, 8> bytes{};
  source.Fill(bytes);
  uint64_t value = 0;
  // The first byte drawn ends up highest. Eight 0xff bytes shifted right by 11 leave 2^53 - 1, so
  // the result stays just below 1.
  for (const uint8_t byte : bytes) value = (value << 8) | byte;
  constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
  return static_cast<double>(value >> 11) * kTwoToMinus53;
}

}  // namespace kivovpn::app
