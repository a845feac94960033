// The error triple that every broker failure becomes: a stable snake_case code, a message and
// optional details (as a rule a map such as {stage, win32_error}).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::codec {

// The desktop client accepts no longer codes and messages; the broker keeps within them.
inline constexpr size_t kMaxBrokerErrorCodeBytes = 80;
inline constexpr size_t kMaxBrokerErrorMessageBytes = 2048;

struct BrokerError {
  std::string code;
  std::string message;
  std::optional<TypedValue> details;

  friend bool operator==(const BrokerError&, const BrokerError&) = default;
};

}  // namespace kivovpn::codec
