// The desktop client's bounds on a broker reply before it is decoded: envelope shape, code and
// message lengths, nesting, counts and the value kinds a reply may carry, with nothing after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivovpn::client::broker {

inline constexpr size_t kMaxReplyBytes = 1'048'576;
inline constexpr size_t kMaxReplyDepth = 8;
inline constexpr size_t kMaxReplyValues = 2048;
inline constexpr size_t kMaxReplyStringBytes = 262'144;
inline constexpr size_t kMaxReplyListItems = 256;
inline constexpr size_t kMaxReplyMapPairs = 32;
inline constexpr size_t kMaxReplyMapKeyBytes = 80;

// Checks the encoded value at `position` (from the first byte of the body) at nesting `depth`,
// counting every value in `visited`, and moves `position` past it. False when it is deeper than
// kMaxReplyDepth, the reply holds more than kMaxReplyValues values, the data ends early, a limit
// is broken, or the tag is not one of null, true, false, int32, int64, float64, string, list, map.
bool ValidateReplyValue(std::span<const uint8_t> body, size_t& position, size_t depth,
                        size_t& visited);

// A success envelope (0, value) or an error envelope (1, code string of at most 80 bytes, message
// string of at most 2048 bytes or null, details value), of 1 to kMaxReplyBytes bytes, that ends
// exactly where its last value ends.
bool IsWellFormedBrokerReply(std::span<const uint8_t> body);

}  // namespace kivovpn::client::broker
