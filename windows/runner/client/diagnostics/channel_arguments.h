// Lookups in a channel call's argument map, as the desktop client's channels read them: absent
// and null count the same, and a value of the wrong kind is an error, never a default.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::client {

enum class ArgumentPresence { kOptional, kRequired };

// The value stored under the string key, or null when there is none.
const codec::TypedValue* FindArgument(const codec::TypedValueMap& arguments, std::string_view key);

// The default for an absent or null value, the value for a bool; false for any other kind.
bool ReadBoolArgument(const codec::TypedValueMap& arguments, std::string_view key, bool& value,
                      bool default_value);

// A 32- or 64-bit integer. An absent or null value gives 0 and succeeds only when optional; any
// other kind fails.
bool ReadIntArgument(const codec::TypedValueMap& arguments, std::string_view key, int64_t& value,
                     ArgumentPresence presence);

}  // namespace kivovpn::client
