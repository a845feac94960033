// The check of everything the Windows side hands to a diagnostic run: the desktop client's local
// snapshot as a native observation, single native log events, and the complete support bundle a
// full report may carry. Nothing is kept between calls but a count of the events too wide to keep;
// each answer is a checked copy. Qt-free.
#pragma once

#include <cstdint>
#include <optional>

#include "app/model/models.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

// The one message of every refusal here.
inline constexpr char kInvalidSupportEvidence[] = "Invalid complete diagnostic evidence.";

class DiagnosticSupport {
 public:
  // The local snapshot (collectLocalDiagnostics' answer) as the observation: schema_version, the
  // environment, service and runtime sections that passed, the native log (a rejected stand-in
  // when it failed) and the collection's status. Throws FormatError (kInvalidSupportEvidence)
  // only when the snapshot as a whole is not one: not an object of at most 40 text-keyed members,
  // another schema version, or a collection still pending.
  static Json NativeObservation(const Json& local_snapshot);
  static Json NativeObservation(const codec::TypedValue& local_snapshot);

  // The support bundle, checked member by member and copied in its fixed order. Throws
  // FormatError (kInvalidSupportEvidence).
  static Json Validate(const Json& bundle);

  // timestamp, area, event, then the members a native event may keep, in the input's order;
  // none when the value is not a native event of a known area and event with a real time.
  static std::optional<Json> SanitizeNativeEvent(const Json& value);

  // The native log events this process dropped from local snapshots for having more members than
  // an event may; read by tests to see how often real snapshots meet the cap.
  static uint64_t OversizedNativeEventsDropped();
};

}  // namespace kivovpn::app
