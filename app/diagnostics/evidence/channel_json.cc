/*
 * Turns a typed value into JSON by a recursive walk: scalars convert directly, typed arrays go
 * through NumberList, and lists and maps call ChannelValueToJson again for each item. A failure at
 * any depth makes the whole result empty, so a caller never gets a partly converted value.
 */
#include "app/diagnostics/evidence/channel_json.h"

#include <string>

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueKind;

template <typename T>
Json NumberList(const std::vector<T>& numbers) {
  Json list = Json::array();
  for (const T number : numbers) list.push_back(number);
  return list;
}

}  // namespace

std::optional<Json> ChannelValueToJson(const TypedValue& value) {
  switch (value.kind()) {
    case TypedValueKind::kNull:
      return Json();
    case TypedValueKind::kBool:
      return Json(*value.AsBool());
    case TypedValueKind::kInt32:
    case TypedValueKind::kInt64:
      // AsInt64 serves both integer widths, so the checkers see one integer type whichever width
      // was sent.
      return Json(*value.AsInt64());
    case TypedValueKind::kFloat64:
      return Json(*value.AsFloat64());
    case TypedValueKind::kString:
      return Json(*value.AsString());
    case TypedValueKind::kByteArray:
      return NumberList(*value.AsByteArray());
    case TypedValueKind::kInt32Array:
      return NumberList(*value.AsInt32Array());
    case TypedValueKind::kInt64Array:
      return NumberList(*value.AsInt64Array());
    case TypedValueKind::kFloat64Array:
      return NumberList(*value.AsFloat64Array());
    case TypedValueKind::kFloat32Array:
      return NumberList(*value.AsFloat32Array());
    case TypedValueKind::kList: {
      Json list = Json::array();
      for (const TypedValue& item : *value.AsList()) {
        std::optional<Json> converted = ChannelValueToJson(item);
        // One bad item fails the list around it. For example, a list holding a map with the
        // integer key 1 yields nullopt, not a shorter list.
        if (!converted) return std::nullopt;
        list.push_back(std::move(*converted));
      }
      return list;
    }
    case TypedValueKind::kMap: {
      Json object = Json::object();
      for (const auto& [key, member] : *value.AsMap()) {
        const std::string* name = key.AsString();
        if (name == nullptr) return std::nullopt;
        std::optional<Json> converted = ChannelValueToJson(member);
        if (!converted) return std::nullopt;
        object[*name] = std::move(*converted);
      }
      return object;
    }
  }
  // The switch has no default, so a kind without a case of its own ends here and counts as not
  // convertible.
  return std::nullopt;
}

}  // namespace kivovpn::app
