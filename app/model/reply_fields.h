// The small field readers and text checks the reply models share: a key's value by type, and the
// character classes the replies' identifiers and names are held to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

// The member's value, or null when `object` is not an object or has no such key.
const Json* FindMember(const Json& object, std::string_view key);

// A required text: TypeError when the key is missing or its value is not text.
std::string RequiredText(const Json& object, std::string_view key);

// An optional text: absent or null gives nothing; any other type is a TypeError.
std::optional<std::string> OptionalText(const Json& object, std::string_view key);

// The member's text when it is text; nothing for a missing key or another type.
std::optional<std::string> TextMember(const Json& object, std::string_view key);

bool ContainsNul(std::string_view text);

// 1 to `max_length` characters of [A-Za-z0-9_-].
bool IsIdentifierText(std::string_view text, size_t max_length);

}  // namespace kivovpn::app
