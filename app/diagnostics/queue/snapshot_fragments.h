// A snapshot map read as the report fragments it holds: its runtime record apart, the codes of its
// checks, repairs and Windows errors folded into the report's codes, every fragment checked.
#pragma once

#include "app/core/models.h"

namespace kivovpn::app {

struct SnapshotFragments {
  // {"presence", and the flags and protocol when given}; empty when the map had none.
  Json runtime = Json::object();
  // Any of "environment", "snapshot", "checks", "windows", "repairs", in the map's order.
  Json fragments = Json::object();
};

// FormatError "Invalid structured diagnostic." for a map that breaks any rule.
SnapshotFragments ReadSnapshotFragments(const Json& map);

}  // namespace kivovpn::app
