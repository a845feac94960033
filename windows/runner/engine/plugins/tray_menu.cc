/*
 * Turns the application's menu description into checked TrayMenuItem values. ParseTrayMenu checks
 * the list and its length, then passes each entry to ParseItem, which stops at the first rule
 * broken and writes the reason into the shared error text. Items are handed out only once every
 * entry has passed, so a caller never sees part of a menu.
 */
#include "windows/runner/engine/plugins/tray_menu.h"

#include <string_view>
#include <utility>

namespace kivovpn::engine {
namespace {

using codec::TypedValue;

std::optional<TrayMenuItem> ParseItem(const TypedValue& value, std::string& error) {
  const codec::TypedValueMap* map = value.AsMap();
  if (!map) {
    error = "A menu item is not a map.";
    return std::nullopt;
  }
  TrayMenuItem item;
  const TypedValue* id = codec::Find(*map, "id");
  // Tests that a number is present, not its value: an id of 0 passes.
  if (!id || !id->AsInt64()) {
    error = "A menu item has no numeric id.";
    return std::nullopt;
  }
  item.id = *id->AsInt64();

  const TypedValue* type = codec::Find(*map, "type");
  const std::string* type_text = type ? type->AsString() : nullptr;
  if (type_text && *type_text == "normal") {
    item.type = TrayMenuItem::Type::kNormal;
  } else if (type_text && *type_text == "separator") {
    item.type = TrayMenuItem::Type::kSeparator;
  } else {
    error = "A menu item's type is neither \"normal\" nor \"separator\".";
    return std::nullopt;
  }

  if (const TypedValue* key = codec::Find(*map, "key"); key && !key->IsNull()) {
    if (!key->AsString()) {
      error = "A menu item's key is not a string.";
      return std::nullopt;
    }
    item.key = *key->AsString();
  }

  const TypedValue* label = codec::Find(*map, "label");
  // Checked for separators too: a separator may carry a label string, which is then ignored, but a
  // label of another kind refuses the menu.
  if (label && !label->IsNull() && !label->AsString()) {
    error = "A menu item's label is not a string.";
    return std::nullopt;
  }
  if (item.type == TrayMenuItem::Type::kNormal) {
    if (!label || !label->AsString()) {
      error = "A normal menu item has no label.";
      return std::nullopt;
    }
    item.label = *label->AsString();
  }

  // Unlike key and label, this entry has no exception for null: leave it out to get an enabled
  // item.
  if (const TypedValue* disabled = codec::Find(*map, "disabled"); disabled) {
    if (!disabled->AsBool()) {
      error = "A menu item's disabled flag is not a bool.";
      return std::nullopt;
    }
    item.disabled = *disabled->AsBool();
  }
  return item;
}

}  // namespace

TrayMenuParse ParseTrayMenu(const TypedValue& arguments) {
  TrayMenuParse parse;
  const codec::TypedValueMap* map = arguments.AsMap();
  const TypedValue* items = map ? codec::Find(*map, "items") : nullptr;
  const codec::TypedValueList* list = items ? items->AsList() : nullptr;
  if (!list) {
    parse.error = "The menu needs an \"items\" list.";
    return parse;
  }
  // A list of 64 items passes and one of 65 is refused. An empty list is valid and gives a menu
  // without items.
  if (list->size() > kMaxTrayMenuItems) {
    parse.error = "The menu has too many items.";
    return parse;
  }
  std::vector<TrayMenuItem> parsed;
  parsed.reserve(list->size());
  for (const TypedValue& value : *list) {
    std::optional<TrayMenuItem> item = ParseItem(value, parse.error);
    // Items parsed so far are dropped with the local vector; parse.items stays unset, which is how
    // callers recognise a refusal.
    if (!item) return parse;
    parsed.push_back(std::move(*item));
  }
  parse.items = std::move(parsed);
  return parse;
}

}  // namespace kivovpn::engine
