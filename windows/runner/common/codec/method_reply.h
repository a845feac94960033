// How a broker operation answers its request: exactly one of Success, Error or NotImplemented,
// once. The broker's implementation encodes the reply envelope at once (EncodedMethodResult).
#pragma once

#include <optional>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::codec {

class MethodReply {
 public:
  virtual ~MethodReply() = default;

  // An absent value is sent as null.
  virtual void Success(std::optional<TypedValue> value) = 0;
  // `code` is a stable snake_case word; absent details are sent as null.
  virtual void Error(std::string_view code, std::string_view message,
                     std::optional<TypedValue> details) = 0;
  virtual void NotImplemented() = 0;

  void Success() { Success(std::nullopt); }
  void Error(std::string_view code, std::string_view message) {
    Error(code, message, std::nullopt);
  }
};

}  // namespace kivovpn::codec
