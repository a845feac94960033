// Reads arbitrary typed-value bytes as a support bundle and as native events. Only a FormatError
// may come out of the bundle's check, none out of the event's; what either accepts is accepted
// again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "app/diagnostics/evidence/channel_json.h"
#include "app/diagnostics/evidence/diagnostic_support.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

namespace {

using namespace kivovpn::app;

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckEvent(const Json& value) {
  const std::optional<Json> event = DiagnosticSupport::SanitizeNativeEvent(value);
  if (!event) return;
  Require(event->size() <= value.size() && event->size() >= 3);
  Require(DiagnosticSupport::SanitizeNativeEvent(*event) == *event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivovpn::codec::TypedValueSerializer serializer;
  size_t position = 0;
  const std::optional<Json> value =
      ChannelValueToJson(serializer.ReadValue(std::span<const uint8_t>(data, size), position));
  if (!value) return 0;
  CheckEvent(*value);
  if (value->is_array()) {
    for (const Json& item : *value) CheckEvent(item);
  }
  try {
    const Json bundle = DiagnosticSupport::Validate(*value);
    Require(bundle.at("timeline").size() <= 1152);
    Require(DiagnosticSupport::Validate(bundle) == bundle);
  } catch (const FormatError&) {
  }
  return 0;
}
