/*
 * Translates between the tray's C++ types and the typed values sent over the tray channel.
 * Outgoing calls pack their arguments into maps and pass on whatever Invoke throws. Incoming calls
 * go through TrayEventFor, and only those that yield an event reach the handler.
 */
#include "app/core/tray/tray_bridge.h"

#include <utility>

namespace kivovpn::app {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

namespace {

// Built outside the coroutines: a braced list inside a co_await expression trips GCC 12.
TypedValue OneEntry(std::string key, TypedValue value) {
  return TypedValueMap{{std::move(key), std::move(value)}};
}

// Separators carry a null label, and an item without a key, such as the status line, carries a
// null key. The id is what a later menuItemClick brings back.
TypedValue MenuArguments(const std::vector<TrayMenuEntry>& items) {
  TypedValueList list;
  list.reserve(items.size());
  for (const TrayMenuEntry& item : items) {
    const bool separator = item.type == TrayMenuEntry::Type::kSeparator;
    list.emplace_back(TypedValueMap{
        {"id", item.id},
        {"key", item.key.empty() ? TypedValue(nullptr) : TypedValue(item.key)},
        {"type", separator ? "separator" : "normal"},
        {"label", separator ? TypedValue(nullptr) : TypedValue(item.label)},
        {"disabled", item.disabled},
    });
  }
  return TypedValueMap{{"items", std::move(list)}};
}

// The result points into arguments, so it must not outlive them. Arguments that are not a map give
// null, as for a call sent without any.
const TypedValue* Field(const TypedValue& arguments, std::string_view key) {
  const TypedValueMap* map = arguments.AsMap();
  return map ? codec::Find(*map, key) : nullptr;
}

// Takes everything by value: the coroutine may be suspended long after the incoming call's lambda
// returned, or after the listener was replaced.
QCoro::Task<> DispatchTrayEvent(TrayEventHandler handler, std::string method,
                                TypedValue arguments) {
  const std::optional<TrayEvent> event = TrayEventFor(method, arguments);
  // An ignored call still finishes normally, without the handler being run.
  if (event) co_await handler(*event);
}

}  // namespace

std::optional<TrayEvent> TrayEventFor(const std::string& method, const TypedValue& arguments) {
  using Kind = TrayEvent::Kind;
  if (method == "iconAvailable") return TrayEvent{Kind::kIconAvailable};
  if (method == "iconUnavailable") return TrayEvent{Kind::kIconUnavailable};
  if (method == "mouseDown") {
    const TypedValue* button = Field(arguments, "button");
    const std::string* name = button ? button->AsString() : nullptr;
    if (name && *name == "left") return TrayEvent{Kind::kLeftButtonDown};
    if (name && *name == "right") return TrayEvent{Kind::kRightButtonDown};
    return std::nullopt;
  }
  if (method == "menuItemClick") {
    const TypedValue* id = Field(arguments, "id");
    // A missing id and one that is not an integer are both dropped here, so the default item_id of
    // 0 never stands in for a click.
    if (!id || !id->AsInt64()) return std::nullopt;
    return TrayEvent{Kind::kMenuItemClick, *id->AsInt64()};
  }
  return std::nullopt;
}

QCoro::Task<> TrayBridge::SetIcon(std::string path) const {
  co_await client_.Invoke(kTrayChannel, "setIcon", OneEntry("path", std::move(path)));
}

QCoro::Task<> TrayBridge::SetToolTip(std::string text) const {
  co_await client_.Invoke(kTrayChannel, "setToolTip", OneEntry("text", std::move(text)));
}

QCoro::Task<> TrayBridge::SetContextMenu(std::vector<TrayMenuEntry> items) const {
  co_await client_.Invoke(kTrayChannel, "setContextMenu", MenuArguments(items));
}

QCoro::Task<> TrayBridge::PopUpContextMenu() const {
  co_await client_.Invoke(kTrayChannel, "popUpContextMenu");
}

void TrayBridge::StartListener(TrayEventHandler handler) const {
  // The lambda keeps the handler and gives each call its own copy, so a running event does not
  // depend on the lambda staying registered.
  client_.SetIncomingCallHandler(
      kTrayChannel, [handler = std::move(handler)](std::string method, TypedValue arguments) {
        return DispatchTrayEvent(handler, std::move(method), std::move(arguments));
      });
}

void TrayBridge::StopListener() const { client_.SetIncomingCallHandler(kTrayChannel, nullptr); }

}  // namespace kivovpn::app
