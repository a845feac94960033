// Reads arbitrary typed-value bytes as a collectSnapshot answer and the snapshot built from it.
// Only a FormatError may come out; an accepted snapshot keeps within the answer's bounds, and its
// fragments pass the report's rules again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/diagnostics/bridge/native_snapshot_answer.h"
#include "app/diagnostics/evidence/diagnostic_snapshot.h"
#include "app/model/report/report_schema.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

namespace {

using namespace kivovpn::app;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Depth of `value` below the answer's top, within its size bounds.
void CheckBounds(const Json& value, int depth) {
  Require(depth <= 5);
  Require(!value.is_number_float() && !value.is_binary());
  if (value.is_array()) Require(value.size() <= 64);
  if (value.is_object()) Require(value.size() <= 32);
  if (value.is_structured()) {
    for (const Json& item : value) CheckBounds(item, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivovpn::codec::TypedValueSerializer serializer;
  size_t position = 0;
  const kivovpn::codec::TypedValue answer =
      serializer.ReadValue(std::span<const uint8_t>(data, size), position);
  Json read;
  try {
    read = ReadNativeSnapshotAnswer(answer);
  } catch (const FormatError&) {
    return 0;
  }
  Require(read.is_object() && !read.contains("repairs"));
  CheckBounds(read, 0);
  try {
    const DiagnosticSnapshot snapshot = DiagnosticSnapshot::FromMap(read);
    Require(snapshot.runtime().is_object() && !snapshot.fragments().contains("runtime"));
    Require(snapshot.runtime().empty() || snapshot.runtime().contains("presence"));
    ValidateDiagnosticFragments(snapshot.fragments());
    Require(DiagnosticSnapshot::FromMap(snapshot.fragments()).fragments() == snapshot.fragments());
  } catch (const FormatError&) {
  }
  return 0;
}
