// The result of every network and snapshot check, with the numbers the diagnostics report carries.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivovpn::network {

enum class CheckResult : uint32_t {
  kUnknown = 0,  // could not be evaluated
  kSkipped = 1,  // nothing was expected
  kPassed = 2,
  kFailed = 3,
};

// "unknown", "skipped", "passed" or "failed"; a number outside the enum reads "unknown".
std::string_view CheckResultWord(CheckResult result);

}  // namespace kivovpn::network
