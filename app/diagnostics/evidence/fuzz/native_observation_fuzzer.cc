// Reads arbitrary typed-value bytes as the desktop client's local snapshot. Only a FormatError
// may come out; an observation holds a known collection status, at most 128 native events, and
// each of them is already clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/diagnostics/evidence/diagnostic_support.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

namespace {

using namespace kivovpn::app;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivovpn::codec::TypedValueSerializer serializer;
  size_t position = 0;
  const kivovpn::codec::TypedValue snapshot =
      serializer.ReadValue(std::span<const uint8_t>(data, size), position);
  Json observation;
  try {
    observation = DiagnosticSupport::NativeObservation(snapshot);
  } catch (const FormatError&) {
    return 0;
  }
  const Json& collection = observation.at("collection");
  const Json& status = collection.at("status");
  Require(status == "ok" || status == "rejected" || status == "read_failed");
  Require((status == "ok") == (collection.at("discarded_lines") == 0 && status != "read_failed"));
  const Json& events = observation.at("native_log").at("events");
  Require(events.is_array() && events.size() <= 128);
  for (const Json& event : events) {
    Require(DiagnosticSupport::SanitizeNativeEvent(event) == event);
  }
  return 0;
}
