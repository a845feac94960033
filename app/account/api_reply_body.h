// What the account client makes of a reply body once its bytes are in: strict UTF-8 text, and a
// JSON object read with a small nesting cap, so a megabyte of brackets is a refusal, not a walk.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

// The most a reply body may hold; exactly this much is accepted.
inline constexpr size_t kMaxReplyBodyBytes = 1048576;
// Objects and arrays nest at most this deep in a reply.
inline constexpr int kMaxReplyJsonNesting = 32;

// FormatError when the bytes are not well-formed UTF-8.
void RequireUtf8Text(std::string_view bytes);

// The reply's JSON value: FormatError for text that is not one well-formed value (or nests too
// deep).
Json ParseReplyJson(std::string_view text);

// The reply as a JSON object: FormatError as above, TypeError for a value that is not an object.
Json ReadReplyJsonObject(std::string_view text);

}  // namespace kivovpn::app
