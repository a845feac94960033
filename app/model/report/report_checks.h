// The member checks a diagnostic report and its fragments are built from; the snapshot fragments
// reuse them. Each does nothing for an acceptable value and throws the report's one FormatError
// ("Invalid structured diagnostic.") otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app::report_checks {

// Whether a member must be there (null counts as absent) or may be left out.
enum class Presence { kOptional, kRequired };

[[noreturn]] void Refuse();

// The value itself, once it is known to be an object.
const Json& Object(const Json& value);
// Every key of `object` is one of `allowed`.
void Keys(const Json& object, std::initializer_list<std::string_view> allowed);
void Int(const Json& object, std::string_view key, int64_t minimum, int64_t maximum,
         Presence presence = Presence::kOptional);
void Enum(const Json& object, std::string_view key, std::span<const std::string_view> allowed,
          Presence presence = Presence::kOptional);
// A text among the known diagnostic codes.
void Code(const Json& object, std::string_view key, Presence presence = Presence::kOptional);
void Bool(const Json& object, std::string_view key, Presence presence = Presence::kOptional);
// A list of at most `maximum` objects, each handed to `item` in order.
void List(const Json& object, std::string_view key, size_t maximum,
          const std::function<void(const Json&)>& item);
// A text in the strict time form whose instant lies in the years 2000 to 2100 UTC.
UtcInstant Date(const Json& value);
// The general rules: nothing deeper than 12 levels, texts without NUL of at most 128 bytes, keys
// of at most 64 bytes, lists of at most 2,000 items, and no value but null, booleans, 64-bit
// integers, texts, objects and lists.
void Walk(const Json& value, int depth);

// The member is there and not null.
bool Present(const Json& object, std::string_view key);
// The integer value of a member that is a 64-bit integer.
bool AsInt64(const Json& value, int64_t& out);

}  // namespace kivovpn::app::report_checks
