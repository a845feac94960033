// The context menu that the application hands the tray plug-in: its items, checked as a whole
// before any of them replaces the menu on show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::engine {

// More items than any menu of ours has; a longer list is refused, not cut.
inline constexpr size_t kMaxTrayMenuItems = 64;

struct TrayMenuItem {
  enum class Type { kNormal, kSeparator };
  int64_t id = 0;
  std::string key;  // empty when the item has none
  Type type = Type::kNormal;
  std::string label;  // empty for a separator
  bool disabled = false;
};

struct TrayMenuParse {
  std::optional<std::vector<TrayMenuItem>> items;  // empty on a refusal
  std::string error;                               // why, for the error triple's message
};

// `arguments` is the call's map: {"items": [{"id": int, "key": string or null, "type": "normal"
// or "separator", "label": string (a normal item's is required), "disabled": bool}, ...]}.
// "key" and "disabled" may be absent; anything else of the wrong kind refuses the whole menu.
TrayMenuParse ParseTrayMenu(const codec::TypedValue& arguments);

}  // namespace kivovpn::engine
