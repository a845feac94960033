/*
 * Turns a TypedValue into tagged bytes and back. Writing appends the tag, a size where the kind
 * has one, any padding and the payload, recursing through lists and maps; the size calculation
 * walks the same layout without writing, so a change to one must be made in the other. Reading
 * goes through a short-lived Reader that carries the position, the fault counters and the
 * exhausted flag down the recursion. All three work out padding from an offset counted from the
 * start of the body, so they agree only when given the same starting offset.
 */
#include "windows/runner/common/codec/typed_value_serializer.h"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace kivovpn::codec {
namespace {

// The encoding is little-endian and the data of typed arrays is copied as it lies in memory.
static_assert(std::endian::native == std::endian::little, "the codec assumes a little-endian host");

// First bytes 254 and 255 announce a longer size, so 253 is the largest size that fits in one
// byte.
constexpr uint8_t kSizeU16Marker = 254;
constexpr uint8_t kSizeU32Marker = 255;
constexpr uint32_t kMaxOneByteSize = 253;
constexpr uint32_t kMaxU16Size = 0xffff;
constexpr uint8_t kLastTag = static_cast<uint8_t>(TypedValueTag::kFloat32Array);

// Bytes needed to reach the next multiple of the alignment: offset 5 with alignment 8 gives 3. The
// outer modulo turns the 8 that offset 16 would give into 0.
size_t PaddingFor(size_t offset, size_t alignment) {
  return (alignment - offset % alignment) % alignment;
}

// Must pick the same form as WriteSize: 253 takes 1 byte, 254 takes 3 (marker and u16), 65536
// takes 5 (marker and u32).
size_t SizeOfSize(size_t size) {
  if (size <= kMaxOneByteSize) return 1;
  if (size <= kMaxU16Size) return 3;
  return 5;
}

void PutTag(std::vector<uint8_t>& out, TypedValueTag tag) { out.push_back(static_cast<uint8_t>(tag)); }

// `data` must not point into `out`, because the insert may move the vector's buffer.
void PutRaw(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

void PutPadding(std::vector<uint8_t>& out, size_t alignment) {
  out.insert(out.end(), PaddingFor(out.size(), alignment), 0);
}

// The sizes this system writes stay far below 4 GiB (bodies are at most 1 MiB).
uint32_t WireSize(size_t size) { return static_cast<uint32_t>(size); }

template <typename T>
void PutArray(const TypedValueSerializer& writer, std::vector<uint8_t>& out, TypedValueTag tag,
              const std::vector<T>& values) {
  PutTag(out, tag);
  writer.WriteSize(out, WireSize(values.size()));
  // Padding follows the size because the length of the size form shifts where the data starts. It
  // is written for an empty array too, and ReadArray skips it there as well.
  PutPadding(out, sizeof(T));
  PutRaw(out, values.data(), values.size() * sizeof(T));
}

template <typename T>
size_t ArraySize(size_t offset, size_t count) {
  // The offset now marks where padding begins. Three int32 values at offset 0: tag and size end at
  // 2, padding is 2, data is 12, so the result is 16.
  offset += 1 + SizeOfSize(count);
  return 1 + SizeOfSize(count) + PaddingFor(offset, sizeof(T)) + count * sizeof(T);
}

// One read pass over a body. Every fault that leaves nothing sensible to read moves the position
// to the end and marks the reader exhausted, so enclosing lists and maps stop instead of
// materialising the rest of a declared count.
class Reader {
 public:
  // A start beyond the buffer is clamped to its end, which keeps the subtraction in Remaining from
  // wrapping around.
  Reader(std::span<const uint8_t> buffer, size_t position, ReadDiagnostics& diagnostics)
      : buffer_(buffer), position_(std::min(position, buffer.size())), diagnostics_(diagnostics) {}

  size_t position() const { return position_; }

  TypedValue ReadValue(size_t depth) {
    // Past the end this reads as 0, the null tag, so a missing value comes out as null with the
    // truncation counted.
    const uint8_t tag = ReadByte();
    switch (static_cast<TypedValueTag>(tag)) {
      case TypedValueTag::kNull:
        return TypedValue();
      case TypedValueTag::kTrue:
        return TypedValue(true);
      case TypedValueTag::kFalse:
        return TypedValue(false);
      case TypedValueTag::kInt32:
        return TypedValue(ReadScalar<int32_t>());
      case TypedValueTag::kInt64:
        return TypedValue(ReadScalar<int64_t>());
      case TypedValueTag::kFloat64:
        if (!Align(sizeof(double))) return TypedValue(0.0);
        return TypedValue(ReadScalar<double>());
      // Tag 5 becomes an ordinary string and leaves no trace of its tag, so writing the value
      // again produces tag 7.
      case TypedValueTag::kLargeIntText:
      case TypedValueTag::kString:
        return TypedValue(ReadString());
      case TypedValueTag::kByteArray:
        return TypedValue(ReadArray<uint8_t>());
      case TypedValueTag::kInt32Array:
        return TypedValue(ReadArray<int32_t>());
      case TypedValueTag::kInt64Array:
        return TypedValue(ReadArray<int64_t>());
      case TypedValueTag::kFloat64Array:
        return TypedValue(ReadArray<double>());
      case TypedValueTag::kFloat32Array:
        return TypedValue(ReadArray<float>());
      case TypedValueTag::kList:
        if (!EnterContainer(depth)) return TypedValue();
        return TypedValue(ReadList(depth));
      case TypedValueTag::kMap:
        if (!EnterContainer(depth)) return TypedValue();
        return TypedValue(ReadMap(depth));
    }
    // Stops the build if the last tag changes, since a new tag without a case above would be
    // counted as unknown.
    static_assert(kLastTag == 14);
    // The payload length of an unknown tag is not known, so the position stays just after the tag;
    // inside a list the following byte is taken as the next element's tag.
    ++diagnostics_.unknown_tags;
    return TypedValue();
  }

 private:
  size_t Remaining() const { return buffer_.size() - position_; }

  void EndAt(size_t& counter) {
    ++counter;
    position_ = buffer_.size();
    exhausted_ = true;
  }

  uint8_t ReadByte() {
    if (position_ >= buffer_.size()) {
      EndAt(diagnostics_.truncated);
      return 0;
    }
    return buffer_[position_++];
  }

  // A read longer than what is left copies nothing.
  bool ReadBytes(void* out, size_t size) {
    if (size > Remaining()) {
      EndAt(diagnostics_.truncated);
      return false;
    }
    if (size != 0) std::memcpy(out, buffer_.data() + position_, size);
    position_ += size;
    return true;
  }

  template <typename T>
  T ReadScalar() {
    T value{};
    // A short read leaves the zero from the initialiser; the exhausted flag tells callers that
    // this zero was not in the data.
    ReadBytes(&value, sizeof(T));
    return value;
  }

  // A marker whose number is cut off gives 0, just like a genuine empty size, so callers test the
  // exhausted flag first. Longer forms of small sizes are accepted: 254, 5, 0 reads as 5.
  uint32_t ReadSize() {
    const uint8_t first = ReadByte();
    if (first == kSizeU16Marker) return ReadScalar<uint16_t>();
    if (first == kSizeU32Marker) return ReadScalar<uint32_t>();
    return first;
  }

  bool Align(size_t alignment) {
    const size_t padding = PaddingFor(position_, alignment);
    if (padding > Remaining()) {
      EndAt(diagnostics_.truncated);
      return false;
    }
    position_ += padding;
    return true;
  }

  // Checks a declared count against the bytes left before anything is allocated or iterated.
  bool Fits(size_t count, size_t bytes_each) {
    // Dividing avoids the overflow a product could have: with 20 bytes left and 8 each, a count of
    // 2 fits and 3 is refused.
    if (count > Remaining() / bytes_each) {
      EndAt(diagnostics_.oversized);
      return false;
    }
    return true;
  }

  // A view into the body: the value copies the text straight into its own storage, so no
  // intermediate string is left to wipe.
  std::string_view ReadString() {
    const uint32_t size = ReadSize();
    if (exhausted_ || !Fits(size, 1)) return std::string_view();
    const std::string_view value(reinterpret_cast<const char*>(buffer_.data() + position_), size);
    position_ += size;
    return value;
  }

  template <typename T>
  std::vector<T> ReadArray() {
    const uint32_t count = ReadSize();
    // The order matters: the count is meaningless after a fault, and the padding must be skipped
    // before Fits compares the count with the bytes left for data.
    if (exhausted_ || !Align(sizeof(T)) || !Fits(count, sizeof(T))) return std::vector<T>();
    std::vector<T> values(count);
    if (count != 0) std::memcpy(values.data(), buffer_.data() + position_, count * sizeof(T));
    position_ += count * sizeof(T);
    return values;
  }

  bool EnterContainer(size_t depth) {
    // The outermost value has depth 0, so a container at depth 63 is read and one at depth 64 is
    // refused.
    if (depth + 1 > kMaxNestingDepth) {
      EndAt(diagnostics_.too_deep);
      return false;
    }
    return true;
  }

  // No reserve from the declared count: elements are added only as their bytes are read.
  TypedValueList ReadList(size_t depth) {
    TypedValueList values;
    const uint32_t count = ReadSize();
    // An element takes at least its tag byte, so a count above the bytes left cannot be met.
    if (exhausted_ || !Fits(count, 1)) return values;
    // An element that exhausts the reader is still appended, as whatever it read as, and then the
    // loop ends; earlier elements are kept.
    for (uint32_t i = 0; i < count && !exhausted_; ++i) values.push_back(ReadValue(depth + 1));
    return values;
  }

  TypedValueMap ReadMap(size_t depth) {
    TypedValueMap values;
    const uint32_t count = ReadSize();
    // An entry needs at least two bytes, one tag for the key and one for the value.
    if (exhausted_ || !Fits(count, 2)) return values;
    for (uint32_t i = 0; i < count && !exhausted_; ++i) {
      // Separate statements fix the order, key before value; as arguments of one call their order
      // would be unspecified. If the key exhausts the reader, the value reads as null and adds a
      // truncation to the count.
      TypedValue key = ReadValue(depth + 1);
      TypedValue value = ReadValue(depth + 1);
      values.emplace(std::move(key), std::move(value));  // a repeated key keeps the first value
    }
    return values;
  }

  std::span<const uint8_t> buffer_;
  size_t position_;
  ReadDiagnostics& diagnostics_;
  // Set by EndAt and not cleared again, so one such fault ends the whole pass at every depth.
  bool exhausted_ = false;
};

}  // namespace

// Size 253 is the single byte 253; 254 becomes 254, 254, 0; 65536 becomes 255, 0, 0, 1, 0.
void TypedValueSerializer::WriteSize(std::vector<uint8_t>& out, uint32_t size) const {
  if (size <= kMaxOneByteSize) {
    out.push_back(static_cast<uint8_t>(size));
  } else if (size <= kMaxU16Size) {
    out.push_back(kSizeU16Marker);
    const auto value = static_cast<uint16_t>(size);
    PutRaw(out, &value, sizeof(value));
  } else {
    out.push_back(kSizeU32Marker);
    PutRaw(out, &size, sizeof(size));
  }
}

void TypedValueSerializer::WriteValue(std::vector<uint8_t>& out, const TypedValue& value) const {
  switch (value.kind()) {
    case TypedValueKind::kNull:
      PutTag(out, TypedValueTag::kNull);
      return;
    case TypedValueKind::kBool:
      // The accessors are dereferenced without a test here and below because the switch has
      // already settled the kind.
      PutTag(out, *value.AsBool() ? TypedValueTag::kTrue : TypedValueTag::kFalse);
      return;
    case TypedValueKind::kInt32: {
      PutTag(out, TypedValueTag::kInt32);
      const int32_t v = *value.AsInt32();
      PutRaw(out, &v, sizeof(v));
      return;
    }
    case TypedValueKind::kInt64: {
      PutTag(out, TypedValueTag::kInt64);
      const int64_t v = *value.AsInt64();
      PutRaw(out, &v, sizeof(v));
      return;
    }
    case TypedValueKind::kFloat64: {
      PutTag(out, TypedValueTag::kFloat64);
      PutPadding(out, sizeof(double));
      const double v = *value.AsFloat64();
      PutRaw(out, &v, sizeof(v));
      return;
    }
    case TypedValueKind::kString: {
      const std::string& s = *value.AsString();
      PutTag(out, TypedValueTag::kString);
      WriteSize(out, WireSize(s.size()));
      PutRaw(out, s.data(), s.size());
      return;
    }
    case TypedValueKind::kByteArray:
      PutArray(*this, out, TypedValueTag::kByteArray, *value.AsByteArray());
      return;
    case TypedValueKind::kInt32Array:
      PutArray(*this, out, TypedValueTag::kInt32Array, *value.AsInt32Array());
      return;
    case TypedValueKind::kInt64Array:
      PutArray(*this, out, TypedValueTag::kInt64Array, *value.AsInt64Array());
      return;
    case TypedValueKind::kFloat64Array:
      PutArray(*this, out, TypedValueTag::kFloat64Array, *value.AsFloat64Array());
      return;
    case TypedValueKind::kFloat32Array:
      PutArray(*this, out, TypedValueTag::kFloat32Array, *value.AsFloat32Array());
      return;
    case TypedValueKind::kList: {
      const TypedValueList& list = *value.AsList();
      PutTag(out, TypedValueTag::kList);
      WriteSize(out, WireSize(list.size()));
      for (const TypedValue& element : list) WriteValue(out, element);
      return;
    }
    case TypedValueKind::kMap: {
      const TypedValueMap& map = *value.AsMap();
      PutTag(out, TypedValueTag::kMap);
      WriteSize(out, WireSize(map.size()));
      // Iteration follows key order, so maps with equal contents give the same bytes however they
      // were filled.
      for (const auto& [key, element] : map) {
        WriteValue(out, key);
        WriteValue(out, element);
      }
      return;
    }
  }
}

size_t TypedValueSerializer::EncodedSize(const TypedValue& value, size_t offset) const {
  switch (value.kind()) {
    case TypedValueKind::kNull:
    case TypedValueKind::kBool:
      return 1;
    case TypedValueKind::kInt32:
      return 1 + sizeof(int32_t);
    case TypedValueKind::kInt64:
      return 1 + sizeof(int64_t);
    case TypedValueKind::kFloat64:
      return 1 + PaddingFor(offset + 1, sizeof(double)) + sizeof(double);
    case TypedValueKind::kString:
      // Strings have the layout of a byte array: with one-byte elements the padding is always 0.
      return ArraySize<char>(offset, value.AsString()->size());
    case TypedValueKind::kByteArray:
      return ArraySize<uint8_t>(offset, value.AsByteArray()->size());
    case TypedValueKind::kInt32Array:
      return ArraySize<int32_t>(offset, value.AsInt32Array()->size());
    case TypedValueKind::kInt64Array:
      return ArraySize<int64_t>(offset, value.AsInt64Array()->size());
    case TypedValueKind::kFloat64Array:
      return ArraySize<double>(offset, value.AsFloat64Array()->size());
    case TypedValueKind::kFloat32Array:
      return ArraySize<float>(offset, value.AsFloat32Array()->size());
    case TypedValueKind::kList: {
      const TypedValueList& list = *value.AsList();
      // `end` is an absolute offset, since an element's padding depends on where it lands. A list
      // of one double at offset 0: the header ends at 2, the element adds 1 + 5 + 8, and the total
      // is 16.
      size_t end = offset + 1 + SizeOfSize(list.size());
      for (const TypedValue& element : list) end += EncodedSize(element, end);
      return end - offset;
    }
    case TypedValueKind::kMap: {
      const TypedValueMap& map = *value.AsMap();
      size_t end = offset + 1 + SizeOfSize(map.size());
      for (const auto& [key, element] : map) {
        end += EncodedSize(key, end);
        end += EncodedSize(element, end);
      }
      return end - offset;
    }
  }
  return 0;
}

TypedValue TypedValueSerializer::ReadValue(std::span<const uint8_t> buffer, size_t& position,
                                           ReadDiagnostics* diagnostics) const {
  // Receives the counts when the caller passes no diagnostics. A caller's own counters are added
  // to, not reset, so they can gather faults over several reads.
  ReadDiagnostics ignored;
  Reader reader(buffer, position, diagnostics ? *diagnostics : ignored);
  TypedValue value = reader.ReadValue(0);
  position = reader.position();
  return value;
}

}  // namespace kivovpn::codec
