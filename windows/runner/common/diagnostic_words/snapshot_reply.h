// The sections of a diagnostics.collectSnapshot reply while they are filled, and the whole reply
// when there is no runtime to ask: the desktop client answers that one itself.
#pragma once

#include <string_view>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/diagnostic_words/check_result.h"

namespace kivovpn::snapshot {

struct SnapshotReply {
  codec::TypedValueMap runtime;
  codec::TypedValueMap snapshot;
  codec::TypedValueList checks;
  codec::TypedValueMap windows;
  codec::TypedValueMap environment;

  codec::TypedValueMap ToMap() &&;
};

// A reply's runtime section as every reply starts it: the presence word ("present", "absent" or
// "unknown"), not eligible for clean-up, no protocol.
SnapshotReply StartSnapshotReply(std::string_view presence);

// The reply without a runtime: its presence unknown (every check unknown) or known absent (every
// check skipped).
SnapshotReply NoRuntimeSnapshotReply(bool presence_known);

// Appends {"id": identifier, "result": the result's word}.
void AddSnapshotCheck(codec::TypedValueList& checks, std::string_view identifier,
                      network::CheckResult result);

}  // namespace kivovpn::snapshot
