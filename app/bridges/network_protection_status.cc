/*
 * Builds the protection status from an answer's map, reading each entry as optional so that one
 * final check covers missing, mistyped and contradictory entries alike.
 */
#include "app/bridges/network_protection_status.h"

#include <optional>
#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// A missing entry and one of another type both come back as none.
std::optional<bool> BooleanEntry(const codec::TypedValueMap& map, std::string_view key) {
  const codec::TypedValue* value = codec::Find(map, key);
  return value == nullptr ? std::nullopt : value->AsBool();
}

}  // namespace

NetworkProtectionStatus NetworkProtectionStatus::FromMap(const codec::TypedValueMap& map) {
  const std::optional<bool> active = BooleanEntry(map, "active");
  const std::optional<bool> kill_switch = BooleanEntry(map, "killSwitch");
  // Older services leave it out.
  const codec::TypedValue* owned_entry = codec::Find(map, "ownedByAnotherUser");
  // Absent or null means false, while another type stays none and is refused below.
  const std::optional<bool> owned =
      owned_entry == nullptr || owned_entry->IsNull() ? std::optional(false) : owned_entry->AsBool();
  const codec::TypedValue* phase_entry = codec::Find(map, "phase");
  const std::string* phase = phase_entry == nullptr ? nullptr : phase_entry->AsString();

  const bool known_phase =
      phase != nullptr && (*phase == "inactive" || *phase == "prepared" || *phase == "tunnel");
  // Active true with phase "inactive" compares true with false and throws. The presence checks
  // come first because the last comparison dereferences both values.
  if (!active || !kill_switch || !owned || !known_phase || *active != (*phase != "inactive")) {
    throw FormatError(kInvalidNetworkProtectionStatus);
  }
  return {*active, *kill_switch, *owned};
}

}  // namespace kivovpn::app
