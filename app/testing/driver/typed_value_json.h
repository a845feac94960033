// Typed values written as JSON for the driver's lines: null, booleans, numbers, strings, lists and
// maps with string keys are plain JSON; every other kind is an object with one "$" key:
//   {"$int64": 5}                        an int64 (a plain integer is an int32 when it fits)
//   {"$float64": "nan" | "inf" | "-inf"} a double JSON cannot write (a plain 1.5 is a double)
//   {"$bytes": "<base64>"}               a byte array
//   {"$int32s" | "$int64s" | "$float64s" | "$float32s": [...]}  a typed array
//   {"$map": [[key, value], ...]}        a map with a key that is not a string, or whose only
//                                        key starts with "$"
#pragma once

#include <nlohmann/json.hpp>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app::driver {

using Json = nlohmann::ordered_json;

Json TypedValueToJson(const codec::TypedValue& value);
// Throws std::invalid_argument for a tag it does not know or a tagged value of the wrong shape.
codec::TypedValue TypedValueFromJson(const Json& json);

}  // namespace kivovpn::app::driver
