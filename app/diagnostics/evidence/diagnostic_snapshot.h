// The broker's snapshot as report fragments: the runtime facts kept apart, the codes folded into
// the ones reports know, and every fragment checked by the report's own rules. Qt-free.
#pragma once

#include <utility>

#include "app/model/models.h"

namespace kivovpn::app {

class DiagnosticSnapshot {
 public:
  // Allowed members: environment, snapshot, checks, windows, repairs and runtime. Throws
  // FormatError "Invalid structured diagnostic." for anything else or any broken rule.
  static DiagnosticSnapshot FromMap(const Json& value);

  // presence, then the optional cleanup_eligible, owned_by_another_user, protocol and
  // collection_pending as given; an empty object when the snapshot had none.
  const Json& runtime() const { return runtime_; }
  // Any of environment, snapshot, checks, windows and repairs, checked, codes mapped.
  const Json& fragments() const { return fragments_; }

 private:
  DiagnosticSnapshot(Json runtime, Json fragments)
      : runtime_(std::move(runtime)), fragments_(std::move(fragments)) {}

  Json runtime_;
  Json fragments_;
};

}  // namespace kivovpn::app
