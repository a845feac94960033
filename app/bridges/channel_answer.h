// How the wrappers read the desktop client's answers: what a null answer means is the caller's
// rule, but an answer of another type is always a TypeError naming the method (never its value).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

// Null counts as false.
bool BooleanAnswer(const codec::TypedValue& answer, std::string_view method);
// Null is none.
std::optional<std::string> OptionalTextAnswer(const codec::TypedValue& answer,
                                              std::string_view method);
// Null is none; a list whose every entry is a text.
std::optional<std::vector<std::string>> OptionalTextListAnswer(const codec::TypedValue& answer,
                                                               std::string_view method);

// Null is none (a null pointer); the map lives as long as `answer`.
const codec::TypedValueMap* OptionalMapAnswer(const codec::TypedValue& answer,
                                              std::string_view method);

// A list of texts as a channel argument.
codec::TypedValue TextListArgument(const std::vector<std::string>& texts);

}  // namespace kivovpn::app
