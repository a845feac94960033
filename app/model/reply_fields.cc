/*
 * Looks up members of parsed JSON objects and tests short texts. The three text readers all go
 * through FindMember and differ in how they treat a missing key, a null or a wrong type: some
 * throw TypeError, others return nothing.
 */
#include "app/model/reply_fields.h"

#include "app/runtime/failure.h"

namespace kivovpn::app {

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  // The pointer leads into `object` itself, so it must not outlive that object.
  return found == object.end() ? nullptr : &*found;
}

std::string RequiredText(const Json& object, std::string_view key) {
  const Json* value = FindMember(object, key);
  if (value == nullptr || !value->is_string()) {
    throw TypeError("Expected text for \"" + std::string(key) + "\".");
  }
  return value->get<std::string>();
}

std::optional<std::string> OptionalText(const Json& object, std::string_view key) {
  // FindMember returns null for a non-object too, so without this test an array would read as an
  // absent key.
  if (!object.is_object()) throw TypeError("Expected an object.");
  const Json* value = FindMember(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw TypeError("Expected text for \"" + std::string(key) + "\".");
  return value->get<std::string>();
}

std::optional<std::string> TextMember(const Json& object, std::string_view key) {
  const Json* value = FindMember(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool ContainsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool IsIdentifierText(std::string_view text, size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  for (const char c : text) {
    // The ranges are spelled out, so the locale has no say, and bytes outside ASCII are refused.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace kivovpn::app
