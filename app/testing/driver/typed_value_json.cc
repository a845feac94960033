/*
 * Converts typed values to JSON and back without losing their kind, using plain JSON where it
 * already tells the kind and a one-key object whose key starts with "$" where it does not. Both
 * directions recurse through lists and maps. The writer's choice of plain or tagged form mirrors
 * the reader's rules, so a change to a tag, to the integer ranges or to the test for a tagged
 * object has to be made on both sides. Input that the reader refuses by its own checks raises
 * std::invalid_argument.
 */
#include "app/testing/driver/typed_value_json.h"

#include <QByteArray>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivovpn::app::driver {
namespace {

using codec::TypedValue;
using codec::TypedValueKind;

Json Tagged(const char* tag, Json value) {
  Json tagged = Json::object();
  tagged[tag] = std::move(value);
  return tagged;
}

// JSON has no literal for NaN or the infinities and the library would dump them as null, so they
// travel as tagged texts. A finite value stays a plain number: 2.0 is dumped with its ".0" and so
// is read back as a double.
Json DoubleToJson(double value) {
  if (std::isnan(value)) return Tagged("$float64", "nan");
  if (std::isinf(value)) return Tagged("$float64", value > 0 ? "inf" : "-inf");
  return value;
}

template <typename T>
Json ArrayToJson(const std::vector<T>& values) {
  Json array = Json::array();
  for (const T& value : values) {
    // A float is widened to double first, which is exact: 0.25f is written as 0.25.
    if constexpr (std::is_floating_point_v<T>) {
      array.push_back(DoubleToJson(value));
    } else {
      array.push_back(value);
    }
  }
  return array;
}

// Plain only when every key is a string and the object could not be read as a tag.
bool IsPlainMap(const codec::TypedValueMap& map) {
  for (const auto& [key, value] : map) {
    if (!key.IsString()) return false;
  }
  // The loop has shown that the keys are strings, so AsString can be dereferenced, and the size
  // test keeps begin() off an empty map. Only a single "$" key is ambiguous: {"$bytes":"x"} has to
  // be written as pairs, while {"$a":1,"b":2} stays plain because the reader looks for a tag only
  // in one-key objects.
  return !(map.size() == 1 && map.begin()->first.AsString()->starts_with("$"));
}

double DoubleFromJson(const Json& json) {
  // Integers are accepted too, so {"$float64":2} gives 2.0.
  if (json.is_number()) return json.get<double>();
  if (json == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (json == "inf") return std::numeric_limits<double>::infinity();
  if (json == "-inf") return -std::numeric_limits<double>::infinity();
  throw std::invalid_argument("not a double: " + json.dump());
}

template <typename T>
std::vector<T> ArrayFromJson(const Json& json) {
  // Needed before the loop: iterating a JSON scalar visits the scalar itself once, so a bare 5
  // would pass for a list of one.
  if (!json.is_array()) throw std::invalid_argument("not an array: " + json.dump());
  std::vector<T> values;
  for (const Json& item : json) {
    if constexpr (std::is_floating_point_v<T>) {
      values.push_back(static_cast<T>(DoubleFromJson(item)));
    } else {
      // A number written with a fraction part is refused even when it is whole, such as 1.0,
      // instead of being truncated by the get below.
      if (!item.is_number_integer()) throw std::invalid_argument("not an integer: " + item.dump());
      const int64_t number = item.get<int64_t>();
      // Checked in 64 bits before the cast, which would otherwise change the number: 2147483648 in
      // an int32 list is refused here. For int64_t elements the test can't fail.
      if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
        throw std::invalid_argument("out of range: " + item.dump());
      }
      values.push_back(static_cast<T>(number));
    }
  }
  return values;
}

// Reads the value of a one-key object by its tag. The tag sets the kind regardless of size, so
// {"$int64":5} stays an int64 although a plain 5 becomes an int32.
TypedValue TaggedFromJson(const std::string& tag, const Json& value) {
  if (tag == "$int64") {
    if (!value.is_number_integer()) throw std::invalid_argument("not an int64: " + value.dump());
    return TypedValue(value.get<int64_t>());
  }
  if (tag == "$float64") return TypedValue(DoubleFromJson(value));
  if (tag == "$bytes") {
    // Without this check get_ref would throw the library's own type error instead of
    // std::invalid_argument.
    if (!value.is_string()) throw std::invalid_argument("bytes are not a text");
    const std::string& text = value.get_ref<const std::string&>();
    // By default Qt skips characters outside the base64 alphabet; the abort option makes such a
    // text an error. An empty text decodes to an empty byte array.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::invalid_argument("bytes are not base64");
    return TypedValue(std::vector<uint8_t>(decoded.decoded.begin(), decoded.decoded.end()));
  }
  if (tag == "$int32s") return TypedValue(ArrayFromJson<int32_t>(value));
  if (tag == "$int64s") return TypedValue(ArrayFromJson<int64_t>(value));
  if (tag == "$float64s") return TypedValue(ArrayFromJson<double>(value));
  if (tag == "$float32s") return TypedValue(ArrayFromJson<float>(value));
  if (tag == "$map") {
    if (!value.is_array()) throw std::invalid_argument("a map is not a list of pairs");
    codec::TypedValueMap map;
    for (const Json& pair : value) {
      if (!pair.is_array() || pair.size() != 2) throw std::invalid_argument("not a pair");
      // Keys and items are full typed values, so tags may nest inside a pair. When a key occurs
      // twice, the later pair wins.
      map.insert_or_assign(TypedValueFromJson(pair[0]), TypedValueFromJson(pair[1]));
    }
    return TypedValue(std::move(map));
  }
  throw std::invalid_argument("unknown tag " + tag);
}

}  // namespace

// Int32 and finite doubles go untagged because the reader derives the same kinds from plain
// numbers; an int64 is tagged even when small, since it would otherwise come back as an int32.
Json TypedValueToJson(const TypedValue& value) {
  switch (value.kind()) {
    case TypedValueKind::kNull:
      return nullptr;
    case TypedValueKind::kBool:
      return *value.AsBool();
    case TypedValueKind::kInt32:
      return *value.AsInt32();
    case TypedValueKind::kInt64:
      return Tagged("$int64", *value.AsInt64());
    case TypedValueKind::kFloat64:
      return DoubleToJson(*value.AsFloat64());
    case TypedValueKind::kString:
      return *value.AsString();
    case TypedValueKind::kByteArray: {
      const std::vector<uint8_t>& bytes = *value.AsByteArray();
      const QByteArray raw(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<qsizetype>(bytes.size()));
      return Tagged("$bytes", raw.toBase64().toStdString());
    }
    case TypedValueKind::kInt32Array:
      return Tagged("$int32s", ArrayToJson(*value.AsInt32Array()));
    case TypedValueKind::kInt64Array:
      return Tagged("$int64s", ArrayToJson(*value.AsInt64Array()));
    case TypedValueKind::kFloat64Array:
      return Tagged("$float64s", ArrayToJson(*value.AsFloat64Array()));
    case TypedValueKind::kFloat32Array:
      return Tagged("$float32s", ArrayToJson(*value.AsFloat32Array()));
    case TypedValueKind::kList: {
      Json list = Json::array();
      for (const TypedValue& item : *value.AsList()) list.push_back(TypedValueToJson(item));
      return list;
    }
    case TypedValueKind::kMap: {
      const codec::TypedValueMap& map = *value.AsMap();
      // A map in plain form has its keys as JSON object keys; the other form keeps keys of other
      // kinds, so {1: "one"} becomes {"$map":[[1,"one"]]}.
      if (IsPlainMap(map)) {
        Json object = Json::object();
        for (const auto& [key, item] : map) object[*key.AsString()] = TypedValueToJson(item);
        return object;
      }
      Json pairs = Json::array();
      for (const auto& [key, item] : map) {
        // Json::array is explicit because the library turns a bare brace list into an object when
        // its elements are themselves two-item lists that begin with a text.
        pairs.push_back(Json::array({TypedValueToJson(key), TypedValueToJson(item)}));
      }
      return Tagged("$map", std::move(pairs));
    }
  }
  return nullptr;
}

TypedValue TypedValueFromJson(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return TypedValue();
    case Json::value_t::boolean:
      return TypedValue(json.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The parser stores non-negative integers as unsigned, and converting one above the int64
      // maximum would wrap to a negative number, so the check comes before the get.
      if (json.is_number_unsigned() &&
          json.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::invalid_argument("out of range: " + json.dump());
      }
      const int64_t number = json.get<int64_t>();
      // An untagged integer takes int32 when it fits: 2147483647 does, 2147483648 becomes an
      // int64.
      if (number >= std::numeric_limits<int32_t>::min() &&
          number <= std::numeric_limits<int32_t>::max()) {
        return TypedValue(static_cast<int32_t>(number));
      }
      return TypedValue(number);
    }
    case Json::value_t::number_float:
      return TypedValue(json.get<double>());
    case Json::value_t::string:
      return TypedValue(json.get<std::string>());
    case Json::value_t::array: {
      codec::TypedValueList list;
      for (const Json& item : json) list.push_back(TypedValueFromJson(item));
      return TypedValue(std::move(list));
    }
    case Json::value_t::object: {
      // An unknown "$" key is handed over as well and refused there, not read as an ordinary map.
      // Empty objects and those with several keys fall through to the plain map, whatever their
      // keys begin with.
      if (json.size() == 1 && json.begin().key().starts_with("$")) {
        return TaggedFromJson(json.begin().key(), json.begin().value());
      }
      codec::TypedValueMap map;
      for (const auto& [key, item] : json.items()) {
        map.insert_or_assign(TypedValue(key), TypedValueFromJson(item));
      }
      return TypedValue(std::move(map));
    }
    // Reached by the library's remaining types, such as binary values, which have no typed
    // counterpart here.
    default:
      throw std::invalid_argument("not a typed value: " + json.dump());
  }
}

}  // namespace kivovpn::app::driver
