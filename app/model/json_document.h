// The one way the module turns reply text into JSON: ordered (member order kept, 2 apart from 2.0,
// large integers exact), ill-formed UTF-8 refused, nesting capped so no walk over the value can
// exhaust the stack on a hostile reply.
#pragma once

#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

// Arrays and objects may nest this deep; one level more is refused.
inline constexpr int kMaxJsonNesting = 64;

// The value the text holds; FormatError for anything that is not one well-formed JSON value.
Json ParseJsonDocument(std::string_view text);
// The same with a tighter cap: at most `max_nesting` (1 to kMaxJsonNesting) levels.
Json ParseJsonDocument(std::string_view text, int max_nesting);

}  // namespace kivovpn::app
