/*
 * Walks the bytes of a broker reply without building any values and accepts only one complete,
 * bounded encoding. The first byte selects the envelope: a success holds one value, an error holds
 * a code, a message or null, and a details value. A single `position` cursor is passed through the
 * helpers, which check the remaining bytes before they advance over them.
 */
#include "windows/runner/client/broker/broker_reply_check.h"

#include <optional>

#include "windows/runner/common/codec/broker_error.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value_serializer.h"
#include "windows/runner/platform/core/little_endian.h"

namespace kivovpn::client::broker {
namespace {

using codec::TypedValueTag;

constexpr size_t kFloatAlignment = 8;

bool Take(std::span<const uint8_t> body, size_t& position, size_t count) {
  // Needs `position` to be at most the body's size, or the subtraction would wrap. Adding `count`
  // to `position` instead could overflow.
  if (count > body.size() - position) return false;
  position += count;
  return true;
}

// The size form: one byte below 254, 254 then a 16-bit size, 255 then a 32-bit size.
std::optional<uint32_t> ReadTypedSize(std::span<const uint8_t> body, size_t& position) {
  if (position >= body.size()) return std::nullopt;
  const uint8_t first = body[position++];
  if (first < 254) return first;
  const size_t width = first == 254 ? 2 : 4;
  if (width > body.size() - position) return std::nullopt;
  // Low byte first: 0x2C 0x01 after a 254 gives 44 + 256 = 300.
  const uint32_t size = width == 2 ? static_cast<uint32_t>(body[position] | body[position + 1] << 8)
                                   : platform::LoadLe32(body, position);
  position += width;
  return size;
}

// A string value (tag, size, bytes) of at most `max_bytes`.
bool TakeString(std::span<const uint8_t> body, size_t& position, size_t max_bytes) {
  if (position >= body.size() || body[position] != static_cast<uint8_t>(TypedValueTag::kString)) {
    return false;
  }
  ++position;
  const std::optional<uint32_t> size = ReadTypedSize(body, position);
  return size && *size <= max_bytes && Take(body, position, *size);
}

}  // namespace

// On success `position` stands just behind the value. `depth` bounds the recursion, while
// `visited` is shared by the whole tree, because nested lists that each respect their own limit
// could still multiply.
bool ValidateReplyValue(std::span<const uint8_t> body, size_t& position, size_t depth,
                        size_t& visited) {
  if (depth > kMaxReplyDepth || ++visited > kMaxReplyValues || position >= body.size()) {
    return false;
  }
  switch (static_cast<TypedValueTag>(body[position++])) {
    case TypedValueTag::kNull:
    case TypedValueTag::kTrue:
    case TypedValueTag::kFalse:
      return true;
    case TypedValueTag::kInt32:
      return Take(body, position, 4);
    case TypedValueTag::kInt64:
      return Take(body, position, 8);
    case TypedValueTag::kFloat64: {
      // Alignment counts from the start of the body, envelope byte included: a tag at index 1
      // leaves position 2, so 6 bytes are skipped and the number starts at 8.
      const size_t padding = (kFloatAlignment - position % kFloatAlignment) % kFloatAlignment;
      return Take(body, position, padding) && Take(body, position, 8);
    }
    case TypedValueTag::kString: {
      const std::optional<uint32_t> size = ReadTypedSize(body, position);
      return size && *size <= kMaxReplyStringBytes && Take(body, position, *size);
    }
    case TypedValueTag::kList: {
      const std::optional<uint32_t> count = ReadTypedSize(body, position);
      if (!count || *count > kMaxReplyListItems) return false;
      for (uint32_t i = 0; i < *count; ++i) {
        if (!ValidateReplyValue(body, position, depth + 1, visited)) return false;
      }
      return true;
    }
    case TypedValueTag::kMap: {
      const std::optional<uint32_t> count = ReadTypedSize(body, position);
      if (!count || *count > kMaxReplyMapPairs) return false;
      for (uint32_t i = 0; i < *count; ++i) {
        // Keys must be strings and do not count towards `visited`; only the values do.
        if (!TakeString(body, position, kMaxReplyMapKeyBytes) ||
            !ValidateReplyValue(body, position, depth + 1, visited)) {
          return false;
        }
      }
      return true;
    }
    default:  // the large-integer text, typed arrays and unknown tags
      return false;
  }
}

bool IsWellFormedBrokerReply(std::span<const uint8_t> body) {
  if (body.empty() || body.size() > kMaxReplyBytes) return false;
  size_t position = 1;
  if (body[0] == codec::kErrorEnvelopeByte) {
    if (!TakeString(body, position, codec::kMaxBrokerErrorCodeBytes)) return false;
    const bool null_message =
        position < body.size() && body[position] == static_cast<uint8_t>(TypedValueTag::kNull);
    if (null_message) {
      ++position;
    } else if (!TakeString(body, position, codec::kMaxBrokerErrorMessageBytes)) {
      return false;
    }
  } else if (body[0] != codec::kSuccessEnvelopeByte) {
    return false;
  }
  size_t visited = 0;
  // The equality rejects trailing bytes: a success byte and a null tag pass, a third byte after
  // them fails.
  return ValidateReplyValue(body, position, 0, visited) && position == body.size();
}

}  // namespace kivovpn::client::broker
