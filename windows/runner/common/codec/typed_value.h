// The typed value that every broker body and channel message carries: a tagged union of thirteen
// kinds with value semantics, a total order (used for map keys) and small typed accessors.
// Strings and byte arrays may hold keys and certificates: a value zeroes their buffers whenever it
// lets them go (destruction, assignment over it, and what a move leaves behind: a moved-from
// string or byte array reads as null).
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivovpn::codec {

// The kinds in their kind order: maps order keys by this first.
enum class TypedValueKind : uint8_t {
  kNull = 0,
  kBool = 1,
  kInt32 = 2,
  kInt64 = 3,
  kFloat64 = 4,
  kString = 5,
  kByteArray = 6,
  kInt32Array = 7,
  kInt64Array = 8,
  kFloat64Array = 9,
  kList = 10,
  kMap = 11,
  kFloat32Array = 12,
};

class TypedValue;

// Orders map keys: by kind, then by value. Transparent, so a map can be searched with a
// string_view without building a key.
struct TypedValueLess {
  using is_transparent = void;
  bool operator()(const TypedValue& a, const TypedValue& b) const;
  bool operator()(const TypedValue& a, std::string_view b) const;
  bool operator()(std::string_view a, const TypedValue& b) const;
};

using TypedValueList = std::vector<TypedValue>;
// insert/emplace keep the value already present under a key; insert_or_assign replaces it.
using TypedValueMap = std::map<TypedValue, TypedValue, TypedValueLess>;

class TypedValue {
 public:
  TypedValue();
  TypedValue(std::nullptr_t);
  // Only a real bool becomes a boolean: pointers must not turn into one silently.
  template <typename T>
    requires std::same_as<T, bool>
  TypedValue(T value) : storage_(std::in_place_index<1>, value) {}
  TypedValue(int32_t value);
  TypedValue(int64_t value);
  TypedValue(double value);
  TypedValue(std::string value);
  TypedValue(std::string_view value);
  TypedValue(const char* value);
  TypedValue(std::vector<uint8_t> value);
  TypedValue(std::vector<int32_t> value);
  TypedValue(std::vector<int64_t> value);
  TypedValue(std::vector<double> value);
  TypedValue(TypedValueList value);
  TypedValue(TypedValueMap value);
  TypedValue(std::vector<float> value);

  TypedValue(const TypedValue& other);
  TypedValue(TypedValue&& other) noexcept;
  TypedValue& operator=(const TypedValue& other);
  TypedValue& operator=(TypedValue&& other) noexcept;
  ~TypedValue();

  TypedValueKind kind() const { return static_cast<TypedValueKind>(storage_.index()); }

  bool IsNull() const { return kind() == TypedValueKind::kNull; }
  bool IsBool() const { return kind() == TypedValueKind::kBool; }
  bool IsInt32() const { return kind() == TypedValueKind::kInt32; }
  bool IsInt64() const { return kind() == TypedValueKind::kInt64; }
  bool IsFloat64() const { return kind() == TypedValueKind::kFloat64; }
  bool IsString() const { return kind() == TypedValueKind::kString; }
  bool IsByteArray() const { return kind() == TypedValueKind::kByteArray; }
  bool IsInt32Array() const { return kind() == TypedValueKind::kInt32Array; }
  bool IsInt64Array() const { return kind() == TypedValueKind::kInt64Array; }
  bool IsFloat64Array() const { return kind() == TypedValueKind::kFloat64Array; }
  bool IsList() const { return kind() == TypedValueKind::kList; }
  bool IsMap() const { return kind() == TypedValueKind::kMap; }
  bool IsFloat32Array() const { return kind() == TypedValueKind::kFloat32Array; }

  // Empty or null when the value is of another kind. AsInt64 also widens an int32, since
  // writers pick the narrower kind for small numbers; IsInt64 tells the two apart.
  std::optional<bool> AsBool() const;
  std::optional<int32_t> AsInt32() const;
  std::optional<int64_t> AsInt64() const;
  std::optional<double> AsFloat64() const;
  const std::string* AsString() const;
  const std::vector<uint8_t>* AsByteArray() const;
  const std::vector<int32_t>* AsInt32Array() const;
  const std::vector<int64_t>* AsInt64Array() const;
  const std::vector<double>* AsFloat64Array() const;
  const TypedValueList* AsList() const;
  const TypedValueMap* AsMap() const;
  const std::vector<float>* AsFloat32Array() const;

  // Kind order first, then value: false before true, numbers numerically (floats by their IEEE
  // total order, so -0 sorts before +0 and NaNs have a place), strings byte-wise unsigned with a
  // prefix first, arrays, lists and maps lexicographically. Equal means the same kind and value
  // (floats bit for bit), so equal values encode to the same bytes.
  friend std::strong_ordering operator<=>(const TypedValue& a, const TypedValue& b);
  friend bool operator==(const TypedValue& a, const TypedValue& b);

 private:
  // Lists and maps sit behind a pointer (the types are recursive) but copy deeply; a moved-from
  // box reads as an empty container.
  template <typename T>
  class Box {
   public:
    explicit Box(T value);
    Box(const Box& other);
    Box(Box&& other) noexcept;
    Box& operator=(const Box& other);
    Box& operator=(Box&& other) noexcept;
    ~Box();
    const T& get() const;

   private:
    std::unique_ptr<T> ptr_;
  };

  // The alternatives are in kind order: index() is the kind.
  using Storage = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                               std::vector<uint8_t>, std::vector<int32_t>, std::vector<int64_t>,
                               std::vector<double>, Box<TypedValueList>, Box<TypedValueMap>,
                               std::vector<float>>;

  // Zeroes a string or byte array (the whole buffer) and leaves the value null; other kinds hold
  // no secret and stay as they are.
  void Wipe() noexcept;

  Storage storage_;
};

// The value stored under a string key, or null when there is none.
const TypedValue* Find(const TypedValueMap& map, std::string_view key);

}  // namespace kivovpn::codec
