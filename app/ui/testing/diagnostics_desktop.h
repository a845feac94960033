// The desktop client's ends of the diagnostics for a scene: a report store kept in memory, and a
// native side whose broker is away. With them a complete diagnostic runs to its report's delivery
// against the local account service.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/core/tests/controller_test_rig.h"

namespace kivovpn::app::testing {

// The report store: what is queued is read back, attempts and updates change it, a removal drops
// it. Consent stays off.
class MemoryStore {
 public:
  explicit MemoryStore(engine::MessengerPair& pair);

 private:
  void Change(const codec::TypedValueMap& arguments,
              const std::function<void(codec::TypedValueMap&)>& change);

  ScriptedChannelEnd end_;
  std::map<std::string, codec::TypedValue> reports_;
};

// The store above, and the native side: its snapshot and local collection refused.
struct DiagnosticsDesktop {
  explicit DiagnosticsDesktop(engine::MessengerPair& pair);

  MemoryStore store;
  ScriptedChannelEnd native;
};

}  // namespace kivovpn::app::testing
