/*
 * Reads the loosely typed answers of a channel call into plain C++ values, and packs texts into a
 * list argument. Each reader first looks for null, then asks for the expected type, and ends in
 * the same TypeError when the type differs; no value is converted from one type to another.
 */
#include "app/bridges/channel_answer.h"

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// Being noreturn, it lets the callers dereference right after their check.
[[noreturn]] void Mistyped(std::string_view method) {
  throw TypeError("Unexpected answer type to " + std::string(method) + ".");
}

}  // namespace

bool BooleanAnswer(const codec::TypedValue& answer, std::string_view method) {
  // Null has to be sorted out first, or it would be reported as mistyped.
  if (answer.IsNull()) return false;
  const std::optional<bool> value = answer.AsBool();
  if (!value) Mistyped(method);
  return *value;
}

std::optional<std::string> OptionalTextAnswer(const codec::TypedValue& answer,
                                              std::string_view method) {
  if (answer.IsNull()) return std::nullopt;
  const std::string* text = answer.AsString();
  if (text == nullptr) Mistyped(method);
  return *text;
}

std::optional<std::vector<std::string>> OptionalTextListAnswer(const codec::TypedValue& answer,
                                                               std::string_view method) {
  if (answer.IsNull()) return std::nullopt;
  const codec::TypedValueList* list = answer.AsList();
  if (list == nullptr) Mistyped(method);
  std::vector<std::string> texts;
  texts.reserve(list->size());
  // One entry that is not a text rejects the whole list; an empty list gives an empty vector,
  // which differs from none.
  for (const codec::TypedValue& entry : *list) {
    const std::string* text = entry.AsString();
    if (text == nullptr) Mistyped(method);
    texts.push_back(*text);
  }
  return texts;
}

const codec::TypedValueMap* OptionalMapAnswer(const codec::TypedValue& answer,
                                              std::string_view method) {
  if (answer.IsNull()) return nullptr;
  const codec::TypedValueMap* map = answer.AsMap();
  if (map == nullptr) Mistyped(method);
  return map;
}

codec::TypedValue TextListArgument(const std::vector<std::string>& texts) {
  codec::TypedValueList list;
  list.reserve(texts.size());
  for (const std::string& text : texts) list.emplace_back(text);
  return list;
}

}  // namespace kivovpn::app
