/*
 * Stores one value of thirteen kinds in a variant whose index stands for the kind. Constructors
 * choose the index, accessors answer for the same index, and comparison looks at the index before
 * the content, so these numbers and TypedValueKind must stay in step. Lists and maps live on the
 * heap behind a Box, which lets a value contain further values. Strings and byte arrays are wiped
 * before they are overwritten or destroyed, and what a move leaves behind is wiped as well.
 */
#include "windows/runner/common/codec/typed_value.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::codec {
namespace {

// Byte-wise unsigned, the shorter prefix first; independent of the sign of char.
std::strong_ordering CompareBytes(std::string_view a, std::string_view b) {
  // "a" and "ab" agree on their one common byte, so the sizes decide and "a" comes first. An empty
  // view may hold a null pointer, which memcmp must not be given even for length 0.
  const size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// The built-in <=> leaves NaN unordered, which would break the sorting of map keys. strong_order
// gives every number a place: -0.0 before 0.0, and a positive NaN after infinity.
template <typename T>
std::strong_ordering CompareFloat(T a, T b) {
  return std::strong_order(a, b);
}

// The vector's own <=> would use the partial order of floats; this one passes CompareFloat for
// each element. An array that is a prefix of the other comes first.
template <typename T>
std::strong_ordering CompareFloatArrays(const std::vector<T>& a, const std::vector<T>& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                CompareFloat<T>);
}

}  // namespace

template <typename T>
TypedValue::Box<T>::Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
// Reads the source through get(), so copying a moved-from box gives an empty T instead of
// following a null pointer.
template <typename T>
TypedValue::Box<T>::Box(const Box& other) : ptr_(std::make_unique<T>(other.get())) {}
// Takes over the pointer and leaves the source's null, the state that get() reads as empty.
template <typename T>
TypedValue::Box<T>::Box(Box&& other) noexcept = default;
template <typename T>
TypedValue::Box<T>& TypedValue::Box<T>::operator=(const Box& other) {
  // The new copy is complete before the old content is freed. A failed allocation thus leaves this
  // box as it was, and `other` may lie inside the content being replaced.
  if (this != &other) ptr_ = std::make_unique<T>(other.get());
  return *this;
}
template <typename T>
TypedValue::Box<T>& TypedValue::Box<T>::operator=(Box&& other) noexcept = default;
template <typename T>
TypedValue::Box<T>::~Box() = default;
template <typename T>
const T& TypedValue::Box<T>::get() const {
  // One empty object per T, shared by the moved-from boxes. It is handed out as const, so no
  // caller can change what the others see.
  static const T kEmpty;
  return ptr_ ? *ptr_ : kEmpty;
}
// Other sources only declare the box's members: each is made here, whether or not this file uses it.
template class TypedValue::Box<TypedValueList>;
template class TypedValue::Box<TypedValueMap>;

TypedValue::TypedValue() = default;
TypedValue::TypedValue(std::nullptr_t) {}
// Naming the index fixes the kind directly instead of leaving it to conversions between bool,
// integers and floats.
TypedValue::TypedValue(int32_t value) : storage_(std::in_place_index<2>, value) {}
TypedValue::TypedValue(int64_t value) : storage_(std::in_place_index<3>, value) {}
TypedValue::TypedValue(double value) : storage_(std::in_place_index<4>, value) {}
// The moved-from parameter keeps a short text in its inline buffer.
TypedValue::TypedValue(std::string value) : storage_(std::in_place_index<5>, std::move(value)) {
  platform::WipeAndClear(value);
}
TypedValue::TypedValue(std::string_view value) : storage_(std::in_place_index<5>, value) {}
// The text ends at its first zero byte; text containing zeros has to come in as a string or
// string_view.
TypedValue::TypedValue(const char* value) : storage_(std::in_place_index<5>, value) {}
// Moving a vector hands over its heap buffer, so unlike a short string nothing stays in the
// parameter that needs wiping.
TypedValue::TypedValue(std::vector<uint8_t> value)
    : storage_(std::in_place_index<6>, std::move(value)) {}
TypedValue::TypedValue(std::vector<int32_t> value)
    : storage_(std::in_place_index<7>, std::move(value)) {}
TypedValue::TypedValue(std::vector<int64_t> value)
    : storage_(std::in_place_index<8>, std::move(value)) {}
TypedValue::TypedValue(std::vector<double> value)
    : storage_(std::in_place_index<9>, std::move(value)) {}
TypedValue::TypedValue(TypedValueList value)
    : storage_(std::in_place_index<10>, Box<TypedValueList>(std::move(value))) {}
TypedValue::TypedValue(TypedValueMap value)
    : storage_(std::in_place_index<11>, Box<TypedValueMap>(std::move(value))) {}
TypedValue::TypedValue(std::vector<float> value)
    : storage_(std::in_place_index<12>, std::move(value)) {}

TypedValue::TypedValue(const TypedValue& other) = default;
// A source that held a string or byte array ends as null. A list or map keeps its kind but reads
// as empty, and numbers keep their value.
TypedValue::TypedValue(TypedValue&& other) noexcept : storage_(std::move(other.storage_)) {
  other.Wipe();
}
TypedValue& TypedValue::operator=(const TypedValue& other) {
  if (this != &other) {
    // Must come before the assignment, which could free or reuse the old buffer with its content
    // still in it. The self-check above keeps this from destroying the very value to be copied.
    Wipe();
    storage_ = other.storage_;
  }
  return *this;
}
TypedValue& TypedValue::operator=(TypedValue&& other) noexcept {
  if (this != &other) {
    Wipe();
    storage_ = std::move(other.storage_);
    // A short string is copied out of its inline buffer by the move, so the source still has to be
    // wiped.
    other.Wipe();
  }
  return *this;
}
// Wipe handles just this value's own string or bytes. Nested values are covered because destroying
// a list or map runs this destructor for each element, key and entry value.
TypedValue::~TypedValue() { Wipe(); }

void TypedValue::Wipe() noexcept {
  if (auto* text = std::get_if<5>(&storage_)) {
    platform::WipeAndClear(*text);
  } else if (auto* bytes = std::get_if<6>(&storage_)) {
    platform::WipeAndClear(*bytes);
  } else {
    return;
  }
  // Null from here on, so a moved-from value is not wiped a second time when it goes.
  storage_.emplace<0>();
}

// A stored false comes back as an optional that is present, hence true in a condition; callers
// must look at the contained value.
std::optional<bool> TypedValue::AsBool() const {
  if (const bool* v = std::get_if<1>(&storage_)) return *v;
  return std::nullopt;
}
std::optional<int32_t> TypedValue::AsInt32() const {
  if (const int32_t* v = std::get_if<2>(&storage_)) return *v;
  return std::nullopt;
}
std::optional<int64_t> TypedValue::AsInt64() const {
  if (const int64_t* v = std::get_if<3>(&storage_)) return *v;
  // An int32 is widened, so callers that accept either width need ask only once. AsInt32 has no
  // counterpart: an int64 of 5 gives no int32.
  if (const int32_t* v = std::get_if<2>(&storage_)) return *v;
  return std::nullopt;
}
std::optional<double> TypedValue::AsFloat64() const {
  if (const double* v = std::get_if<4>(&storage_)) return *v;
  return std::nullopt;
}
// The pointers from these accessors lead into the value itself and are good only until it is
// assigned, moved from or destroyed. Null means another kind.
const std::string* TypedValue::AsString() const { return std::get_if<5>(&storage_); }
const std::vector<uint8_t>* TypedValue::AsByteArray() const { return std::get_if<6>(&storage_); }
const std::vector<int32_t>* TypedValue::AsInt32Array() const { return std::get_if<7>(&storage_); }
const std::vector<int64_t>* TypedValue::AsInt64Array() const { return std::get_if<8>(&storage_); }
const std::vector<double>* TypedValue::AsFloat64Array() const { return std::get_if<9>(&storage_); }
// After a move the kind is still list, so the answer is a pointer to the shared empty list, not
// null.
const TypedValueList* TypedValue::AsList() const {
  const auto* box = std::get_if<10>(&storage_);
  return box ? &box->get() : nullptr;
}
const TypedValueMap* TypedValue::AsMap() const {
  const auto* box = std::get_if<11>(&storage_);
  return box ? &box->get() : nullptr;
}
const std::vector<float>* TypedValue::AsFloat32Array() const {
  return std::get_if<12>(&storage_);
}

std::strong_ordering operator<=>(const TypedValue& a, const TypedValue& b) {
  // Numbers of different kinds are never equal: int32 1 and int64 1 can be two keys in one map.
  // Past this line both sides have the same kind, so the accessors below can be dereferenced.
  if (a.storage_.index() != b.storage_.index()) return a.storage_.index() <=> b.storage_.index();
  switch (a.kind()) {
    case TypedValueKind::kNull:
      return std::strong_ordering::equal;
    case TypedValueKind::kBool:
      return *a.AsBool() <=> *b.AsBool();
    case TypedValueKind::kInt32:
      return *a.AsInt32() <=> *b.AsInt32();
    case TypedValueKind::kInt64:
      return *a.AsInt64() <=> *b.AsInt64();
    case TypedValueKind::kFloat64:
      return CompareFloat(*a.AsFloat64(), *b.AsFloat64());
    case TypedValueKind::kString:
      return CompareBytes(*a.AsString(), *b.AsString());
    case TypedValueKind::kByteArray:
      return *a.AsByteArray() <=> *b.AsByteArray();
    case TypedValueKind::kInt32Array:
      return *a.AsInt32Array() <=> *b.AsInt32Array();
    case TypedValueKind::kInt64Array:
      return *a.AsInt64Array() <=> *b.AsInt64Array();
    case TypedValueKind::kFloat64Array:
      return CompareFloatArrays(*a.AsFloat64Array(), *b.AsFloat64Array());
    case TypedValueKind::kList: {
      const TypedValueList& x = *a.AsList();
      const TypedValueList& y = *b.AsList();
      // Compares elements with this same operator, so the recursion goes as deep as the lists are
      // nested.
      return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
    }
    case TypedValueKind::kMap: {
      const TypedValueMap& x = *a.AsMap();
      const TypedValueMap& y = *b.AsMap();
      // Both maps are walked in key order, so the order of insertion has no influence.
      return std::lexicographical_compare_three_way(
          x.begin(), x.end(), y.begin(), y.end(), [](const auto& e, const auto& f) {
            if (auto c = e.first <=> f.first; c != 0) return c;
            return e.second <=> f.second;
          });
    }
    case TypedValueKind::kFloat32Array:
      return CompareFloatArrays(*a.AsFloat32Array(), *b.AsFloat32Array());
  }
  return std::strong_ordering::equal;
}

// Follows the total order, not the usual float equality: NaN equals the same NaN, and -0.0 differs
// from 0.0.
bool operator==(const TypedValue& a, const TypedValue& b) { return (a <=> b) == 0; }

namespace {

// Must give the same order as <=> above, or a search would turn the wrong way in the tree. An
// int32 key has kind 2 and strings have 5, so it counts as less than any text.
std::strong_ordering CompareWithString(const TypedValue& value, std::string_view key) {
  constexpr auto kStringKind = static_cast<size_t>(TypedValueKind::kString);
  const auto kind = static_cast<size_t>(value.kind());
  if (kind != kStringKind) return kind <=> kStringKind;
  return CompareBytes(*value.AsString(), key);
}

}  // namespace

bool TypedValueLess::operator()(const TypedValue& a, const TypedValue& b) const { return a < b; }
// The two text overloads compare a key with plain text without building a TypedValue, which would
// copy the text.
bool TypedValueLess::operator()(const TypedValue& a, std::string_view b) const {
  return CompareWithString(a, b) < 0;
}
bool TypedValueLess::operator()(std::string_view a, const TypedValue& b) const {
  // The arguments are swapped for the call, so the sign is turned round: the text is less when the
  // value is greater.
  return CompareWithString(b, a) > 0;
}

// The result points into the map and lasts as long as that entry does. A key that is present with
// a null value gives a pointer to that value; nullptr means there is no such string key.
const TypedValue* Find(const TypedValueMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace kivovpn::codec
