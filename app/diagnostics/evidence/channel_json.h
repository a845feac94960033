// A channel's typed value as JSON, for the checkers that read the desktop client's answers.
// Qt-free.
#pragma once

#include <optional>

#include "app/model/models.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

// Every kind keeps its shape (floats as JSON numbers with a fraction, the typed arrays as lists
// of numbers) so the checkers see and refuse what does not belong; none when a map has a key that
// is not a text, which JSON cannot hold.
std::optional<Json> ChannelValueToJson(const codec::TypedValue& value);

}  // namespace kivovpn::app
