// The binary encoding of one TypedValue: a tag byte, then the payload, little-endian, with typed
// array and float data aligned to its element size counted from the first byte of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::codec {

// Wire tags (not the kind order: booleans take two tags, and tag 5 is an alias of the string).
enum class TypedValueTag : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeIntText = 5,
  kFloat64 = 6,
  kString = 7,
  kByteArray = 8,
  kInt32Array = 9,
  kInt64Array = 10,
  kFloat64Array = 11,
  kList = 12,
  kMap = 13,
  kFloat32Array = 14,
};

// Lists and maps nested deeper than this read as null, so a hostile body cannot exhaust the stack.
inline constexpr size_t kMaxNestingDepth = 64;

// What a read met instead of well-formed bytes. The reader never fails: it notes the fault here
// and goes on with zeros, an empty container or null.
struct ReadDiagnostics {
  // A read went past the end of the buffer (a byte read as 0, a longer read copied nothing).
  size_t truncated = 0;
  // A size or element count larger than what is left; read as empty.
  size_t oversized = 0;
  // A tag above the last one; read as null.
  size_t unknown_tags = 0;
  // A list or map deeper than kMaxNestingDepth; read as null.
  size_t too_deep = 0;

  size_t faults() const { return truncated + oversized + unknown_tags + too_deep; }
};

class TypedValueSerializer {
 public:
  // Appends the value. `out` must begin at the first byte of the body, since padding is counted
  // from there.
  void WriteValue(std::vector<uint8_t>& out, const TypedValue& value) const;

  // The number of bytes WriteValue appends when the vector already holds `offset` bytes.
  size_t EncodedSize(const TypedValue& value, size_t offset) const;

  // Reads one value at `position` (an offset from the first byte of the body) and advances it.
  // A fault that leaves nothing sensible to read (data past the end, an oversized count, too
  // deep a nesting) moves `position` to the end and stops every enclosing list and map there.
  TypedValue ReadValue(std::span<const uint8_t> buffer, size_t& position,
                       ReadDiagnostics* diagnostics = nullptr) const;

  // The size form: one byte below 254, 254 + u16, or 255 + u32 (the shortest is written).
  void WriteSize(std::vector<uint8_t>& out, uint32_t size) const;
};

}  // namespace kivovpn::codec
